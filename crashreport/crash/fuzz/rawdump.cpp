// Fuzz target: the reader of raw crash dumps left on disk by crashed runs.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crashreport/crash/capture/FNCRawCrashConverter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto dump = fennic::FNCParseRawDump(std::string_view(reinterpret_cast<const char*>(data), size));
  if (dump) (void)fennic::FNCReportFromRawDump(*dump);
  return 0;
}
