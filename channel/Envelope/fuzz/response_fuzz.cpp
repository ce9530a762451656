// Response envelopes and every structure the channel reads from the server, from untrusted bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "channel/Envelope/ZULSCPelagonSkin.h"
#include "channel/Wire/ZULPelagonSerialize.h"
#include "channel/Wire/ZUL_MBase.h"
#include "channel/Wire/ZUL_MIOSGUID.h"
#include "channel/Wire/ZUL_MVendorIDBase.h"

namespace {

// The key the seed responses were made with.
const std::vector<uint8_t> kKey = {'f', 'u', 'z', 'z', 'k', 'e', 'y', '0', '1', '2', '3', '4', '5', '6', '7', '8'};

// The result is dropped: bytes that do not decode are an ordinary outcome, and only a crash or a
// sanitizer report counts as a finding.
template <class T>
void decode(const std::vector<uint8_t>& data) {
  T value{};
  ZULPelagonDeserializeVellObject(value, data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::vector<uint8_t> data(bytes, bytes + size);
  // Accepting bodies in clear lets inputs with flag bit 1 reach the body decoder without being
  // encrypted under kKey.
  auto skin = ZULSCPelagonSkin::pelagonSkinWithEncodeKey(kKey, data, true);
  if (skin) {
    skin->enumerateTessikesUsingBlock([](const MZULPelagon::SCTessik& item, size_t, bool*) {
      // The same body is tried as three types whatever its cmd, so reaching a decoder does not
      // depend on the command number.
      decode<ZUL_MBase::SCHIPList>(item.body);
      decode<ZUL_MBase::SCIPList>(item.body);
      decode<ZUL_MIOSGUID::SCIosRegist>(item.body);
      decode<MZULPelagon::TessikRespHeader>(item.header);
    });
  }
  // The raw input also goes straight to the decoders, so these structures are exercised even when
  // the envelope does not parse.
  decode<MZULPelagon::SCPelagon>(data);
  decode<MZULPelagon::CSPelagonSkin>(data);
  decode<MZULPelagon::CSPelagon>(data);
  decode<ZUL_MVendorIDBase::SCVIDBase>(data);
  decode<ZUL_MVendorIDBase::SCGetOpenidByTicket>(data);
  decode<ZUL_MIOSGUID::CSIosRegist>(data);
  return 0;
}
