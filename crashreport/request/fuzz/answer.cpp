// Feeds arbitrary bytes to the readers of the report service's answers: the response packet, the
// strategy payload (decrypted and inflated, or read as it is) and the byte transforms under them.
// The entry points answer nothing for bytes they refuse; any crash, sanitizer report or escaping
// exception is a fault.
#include <cstddef>
#include <cstdint>

#include "crashreport/request/FNCDataCoding.h"
#include "crashreport/request/FNCVellSerializer.h"

using namespace fennic;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::Data bytes(data, data + size);
  if (auto r = FNCVellSerializer::responsePkgWithData(bytes); r && r->sBuffer)
    (void)FNCVellSerializer::strategyWithData(platform::Value(*r->sBuffer), true);
  (void)FNCVellSerializer::strategyWithData(platform::Value(bytes), true);
  (void)FNCVellSerializer::strategyWithData(platform::Value(bytes), false);
  (void)dataByGZipDecompressingDataWithError(bytes, nullptr, 64 << 10);
  (void)dataByDECryptDESWithKey(bytes, "R[#M$N#]");
  return 0;
}
