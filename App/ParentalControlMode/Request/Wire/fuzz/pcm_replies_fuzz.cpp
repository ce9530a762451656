// The replies of the parental-control commands and the QR-code buffer, from untrusted bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "App/ParentalControlMode/Request/Wire/AGPCMInfoStructures.h"
#include "App/ParentalControlMode/Request/Wire/AGPCMQRCodeBuffer.h"

// Feeds the same bytes to each decoder in turn and discards the results, since only a crash or
// sanitizer report matters here. An empty input is valid and gives an empty Data and an empty
// view.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  platform::Data data(bytes, bytes + size);
  (void)AG_CreateQRCodeRsp::fromData(data);
  (void)AG_CommonRsp::fromData(data);
  (void)AG_FamilyPasswordExistsRsp::fromData(data);
  (void)AG_QueryUserLetterRsp::fromData(data);
  (void)AG_DeviceInfoRsp::fromData(data);
  (void)AGPCMDataFromQRCodeBuffer(std::string_view(reinterpret_cast<const char*>(bytes), size));
  return 0;
}
