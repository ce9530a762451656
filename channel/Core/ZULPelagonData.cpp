/*
 * Carries one command from its outgoing item to its reported end. The constructors fill the item,
 * generateCS stamps the sequence number, handleSS copies the answer, and didFinish or
 * didFailWithError tells the delegate through both the newer and the older callbacks. handleSS has
 * to run before the ending call, because the older callbacks pass on the body it stored; with no
 * answer they get an empty one.
 */
#include "channel/Core/ZULPelagonData.h"

#include "channel/Core/ZULPelagonError.h"
#include "channel/Wire/ZULPelagonSerialize.h"

ZULPelagonData::ZULPelagonData(int32_t cmdID, const Bytes& requestData, std::weak_ptr<ZULPelagonDataDelegate> delegate)
    : ZULPelagonData(cmdID, Bytes(), requestData, 0, std::move(delegate)) {}

ZULPelagonData::ZULPelagonData(int32_t cmdID, const Bytes& requestHeaders, const Bytes& requestData,
                               int32_t requestDataType, std::weak_ptr<ZULPelagonDataDelegate> delegate)
    : delegate_(std::move(delegate)) {
  clientTessik_.cmd = cmdID;
  clientTessik_.body = requestData;
  clientTessik_.header = requestHeaders;
  clientTessik_.dataType = requestDataType;
}

ZULPelagonData::ZULPelagonData(std::shared_ptr<ZULOCPelagonCmdSettings> cmdSettings,
                               std::shared_ptr<ZULPelagonRequestHeaders> requestHeaders,
                               const platform::Data& requestData, std::weak_ptr<ZULPelagonDataDelegate> delegate)
    : delegate_(std::move(delegate)), cmdSettings_(std::move(cmdSettings)), requestHeaders_(std::move(requestHeaders)) {
  clientTessik_.cmd = cmdSettings_ ? int32_t(cmdSettings_->csCmdID()) : 0;
  clientTessik_.dataType = cmdSettings_ ? int32_t(cmdSettings_->dataType()) : 0;
  ZULPelagon_NSDataToVector(&requestData, &clientTessik_.body);
  MZULPelagon::TessikHeader header;
  if (requestHeaders_) requestHeaders_->parseToCSTessikHeader(header);
  if (cmdSettings_ && cmdSettings_->cmd()) header.cmd = *cmdSettings_->cmd();
  // The header is frozen into bytes here, so setRequestHeaders or setCmdSettings called later does
  // not change the item that goes out.
  ZULPelagonSerializeVellObject(header, clientTessik_.header);
  if (requestHeaders_) requestHeaders_->parseToCSTessikExtra(clientTessik_.extra);
}

bool ZULPelagonData::generateCS() {
  // setSeqNo alone leaves the item untouched; after each new number this must run again before the
  // item is sent.
  clientTessik_.seqNo = seqNo_;
  return true;
}

void ZULPelagonData::handleSS(const MZULPelagon::SCTessik& item) {
  serverTessik_ = item;
  rspData_ = item.body;
  rspHeaders_ = item.header;
  auto headers = ZULPelagonResponseHeaders::headers();
  if (!item.header.empty()) {
    MZULPelagon::TessikRespHeader decoded;
    // Header bytes that do not decode leave the status code at 0 and the fields empty; the raw
    // bytes stay in rspHeaders_ and the extension entries are still loaded.
    if (ZULPelagonDeserializeVellObject(decoded, item.header)) headers->loadFromSCTessikHeader(decoded);
  }
  headers->loadFromSCTessikExtra(item.extra);
  responseHeaders_ = std::move(headers);
}

void ZULPelagonData::didFinish() {
  // The first callback may drop the last outside reference, so this one keeps the object alive
  // through the second. The object must be owned by a shared_ptr, or shared_from_this throws.
  auto keep = shared_from_this();
  auto d = delegate();
  if (!d) return;
  d->pelagonDataDidFinish(*this);
  static const Bytes kEmpty;
  d->didPelagonDataFinish(rspData_ ? *rspData_ : kEmpty);
}

void ZULPelagonData::didFailWithError(const platform::Error& error) {
  auto keep = shared_from_this();
  auto d = delegate();
  if (!d) return;
  d->pelagonDataDidFail(*this, error);
  static const Bytes kEmpty;
  // Only a business code reaches the older protocol with its number and body: code 5 arrives as
  // didPelagonDataFail(body, 5), while a timeout arrives as the access-layer call without any
  // code.
  if (error.domain == kZULPelagonDataBusinessLayerErrorDomain)
    d->didPelagonDataFail(rspData_ ? *rspData_ : kEmpty, error.code);
  else
    d->didPelagonDataFailInAccessLayer();
}
