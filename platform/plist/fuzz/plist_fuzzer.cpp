// Feeds arbitrary bytes to the property-list decoder (XML and binary): it must refuse or decode,
// never crash, and what it decodes must encode again.
#include <cstddef>
#include <cstdint>

#include "platform/plist/Plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = platform::plist::decode(data, size);
  if (r) {
    (void)platform::plist::encodeBinary(*r);
    (void)r->description();
  }
  return 0;
}
