// The mount table parser on arbitrary text: every entry it gives has an absolute mount point.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/fs/Mounts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto entries = platform::fs::parseMountInfo(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& e : entries) {
    if (e.mountPoint.empty() || e.mountPoint.front() != '/') std::abort();
    (void)platform::fs::isPassedOverByMachineScan(e.fsType, e.mountPoint);
  }
  return 0;
}
