// A user's user-dirs.dirs, as root reads it from her home: untrusted text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/root/UserDirs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace platform::root;
  UserDirs dirs = parseUserDirs(std::string_view(reinterpret_cast<const char*>(bytes), size));
  for (const auto* d : {&dirs.documents, &dirs.download, &dirs.desktop}) {
    if (!*d) continue;
    if ((*d)->path.size() > kMaxUserDirValue) std::abort();
    if (!(*d)->inHome && ((*d)->path.empty() || (*d)->path.front() != '/')) std::abort();
  }
  return 0;
}
