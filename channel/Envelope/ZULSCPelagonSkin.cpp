#include "channel/Envelope/ZULSCPelagonSkin.h"

#include "channel/SM/ZULSMCoder.h"
#include "channel/SM/ZULSSLError.h"
#include "channel/Wire/PelagonHelper.h"
#include "channel/Wire/ZULPelagonSerialize.h"

namespace {

// The bytes are one response envelope: its head (tag 0, a structure) comes first, and whatever
// follows the fields read is well-formed fields to the end. Bytes in which no field of the envelope
// is found would otherwise read as an envelope without items.
bool readEnvelope(MZULPelagon::SCPelagonSkin& skin, const ZULSCPelagonSkin::Bytes* data) {
  if (!data || data->empty()) return false;
  try {
    zul_quarn::QuarnReader is(data->data(), data->size());
    const uint8_t first = is.getBuffer().peek(1)[0];
    if (first != ((0u << 4) | uvex::wire::kStructBegin)) return false;
    skin.readFrom(is);
    while (!is.getBuffer().atEnd()) {
      if ((is.getBuffer().peek(1)[0] & 0x0F) == uvex::wire::kStructEnd) return false;
      is.skipField();
    }
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::shared_ptr<ZULSCPelagonSkin> ZULSCPelagonSkin::pelagonSkinWithEncodeKey(const Bytes& encodeKey, const Bytes* data,
                                                                            bool acceptsUnencrypted, ParseError* error) {
  auto fail = [error](ParseError e) {
    if (error) *error = e;
    return nullptr;
  };
  if (error) *error = ParseError::None;
  std::shared_ptr<ZULSCPelagonSkin> r(new ZULSCPelagonSkin());
  r->encodeKey_ = encodeKey;
  if (!readEnvelope(r->skin_, data)) return fail(ParseError::Undecodable);
  if (!r->skin_.secret.empty()) {
    ZUL_MSecret::SCSecret secret;
    if (!ZULPelagonDeserializeVellObject(secret, r->skin_.secret)) return fail(ParseError::Undecodable);
    r->secret_ = std::move(secret);
  }
  if (r->skin_.body.empty()) return r;
  int32_t flags = r->skin_.head.flags;
  if ((flags & MZULPelagon::kSCFlagNotEncrypted) && !acceptsUnencrypted) return fail(ParseError::Unprotected);
  MZULPelagon::SCPelagon body;
  if (!r->_decryptVectorData(r->skin_.body, body, flags)) return fail(ParseError::Undecodable);
  r->updatedToken_ = body.token;
  r->body_ = std::move(body);
  return r;
}

bool ZULSCPelagonSkin::_decryptVectorData(const Bytes& data, MZULPelagon::SCPelagon& body, int32_t flags) const {
  Bytes plain;
  const Bytes* bytes = &data;
  if (!(flags & MZULPelagon::kSCFlagNotEncrypted)) {
    if (ZULSM4DecryptECB(data, encodeKey_, &plain) != ZUL_OK || plain.empty()) return false;
    bytes = &plain;
  }
  if (flags & MZULPelagon::kSCFlagNotCompressed) return ZULPelagonDeserializeVellObject(body, *bytes);
  Bytes inflated;
  if (!ZULPelagon::PelagonHelper::Decompress(*bytes, inflated)) return false;
  return ZULPelagonDeserializeVellObject(body, inflated);
}

void ZULSCPelagonSkin::enumerateTessikesUsingBlock(
    const std::function<void(const MZULPelagon::SCTessik& item, size_t index, bool* stop)>& block) const {
  if (!body_) return;
  std::vector<MZULPelagon::SCTessik> items = body_->tessiks;
  bool stop = false;
  for (size_t i = 0; i < items.size() && !stop; ++i) block(items[i], i, &stop);
}
