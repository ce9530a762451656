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

std::shared_ptr<ZULSCPelagonSkin> ZULSCPelagonSkin::pelagonSkinWithEncodeKey(Bytes encodeKey, const Bytes* data,
                                                                            bool acceptsUnencrypted, ParseError* error) {
  auto fail = [error](ParseError e) {
    if (error) *error = e;
    return nullptr;
  };
  if (error) *error = ParseError::None;
  std::shared_ptr<ZULSCPelagonSkin> r(new ZULSCPelagonSkin());
  r->encodeKey_ = std::move(encodeKey);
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
  // The body is opened where it lies: nothing reads the sealed bytes after this.
  if (!r->_decryptVectorData(r->skin_.body, body, flags)) return fail(ParseError::Undecodable);
  r->skin_.body.clear();
  r->body_ = std::move(body);
  return r;
}

bool ZULSCPelagonSkin::_decryptVectorData(Bytes& data, MZULPelagon::SCPelagon& body, int32_t flags) const {
  if (!(flags & MZULPelagon::kSCFlagNotEncrypted)) {
    if (ZULSM4DecryptECBInPlace(data, encodeKey_) != ZUL_OK || data.empty()) return false;
  }
  if (flags & MZULPelagon::kSCFlagNotCompressed) return ZULPelagonDeserializeVellObject(body, data);
  Bytes inflated;
  if (!ZULPelagon::PelagonHelper::Decompress(data, inflated)) return false;
  return ZULPelagonDeserializeVellObject(body, inflated);
}

void ZULSCPelagonSkin::enumerateTessikesUsingBlock(
    const std::function<void(const MZULPelagon::SCTessik& item, size_t index, bool* stop)>& block) const {
  if (!body_) return;
  // A parsed skin has no setters: its list stays as it is while the block runs.
  const std::vector<MZULPelagon::SCTessik>& items = body_->tessiks;
  bool stop = false;
  for (size_t i = 0; i < items.size() && !stop; ++i) block(items[i], i, &stop);
}
