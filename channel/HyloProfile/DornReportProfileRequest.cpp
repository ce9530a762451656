/*
 * Turns a batch of profile items into the body of command 1053 and reads the answer back. getCmdId
 * encodes each item into a byte block of its own and places the blocks, the two key codes and the
 * action in one structure. didPelagonDataFinish decodes the reply and either fails the request
 * with an error code or finishes it, leaving a refusal in profileError. copyForResend supplies the
 * fresh request that a second attempt needs.
 */
#include "channel/HyloProfile/DornReportProfileRequest.h"

#include "channel/Core/ZULPelagonError.h"
#include "channel/HyloProfile/MProfileServer.h"
#include "components/Uvex/wire/WireFormat.h"

namespace {

constexpr int32_t kCmd = 1053;

MProfileServer::KeyValueProfile encodeItem(const DornKVProfileItem& item) {
  MProfileServer::KeyValueProfile p;
  // A type outside 1 to 6 goes as 0 and matches no case below, so an item of type 9 carries just
  // its key id.
  p.valueType = item.valueType >= 1 && item.valueType <= 6 ? int(item.valueType) : 0;
  p.keyID = int(item.keyID);
  switch (item.valueType) {
    case DornKVProfileValueTypeInt: p.intValue = item.number ? int(item.number->int64Value()) : 0; break;
    case DornKVProfileValueTypeLong: p.longValue = item.number ? long(item.number->int64Value()) : 0; break;
    case DornKVProfileValueTypeString: p.stringValue = item.string.value_or(""); break;
    case DornKVProfileValueTypeData:
      if (item.data) p.dataValue.assign(item.data->begin(), item.data->end());
      break;
    case DornKVProfileValueTypeBool: p.boolValue = item.number && item.number->boolValue(); break;
    case DornKVProfileValueTypeShort: p.shortValue = item.number ? short(item.number->int64Value()) : 0; break;
    default: break;
  }
  return p;
}

}  // namespace

// The copy's key codes stay 0 and its profileError empty, so the codes have to be set before it is
// started.
std::shared_ptr<DornReportProfileRequest> DornReportProfileRequest::copyForResend() const {
  auto copy = std::make_shared<DornReportProfileRequest>(pelagonCenter());
  copy->actionType = actionType;
  copy->reportType = reportType;
  copy->items = items;
  return copy;
}

bool DornReportProfileRequest::getCmdId(int32_t* cmdID, Bytes* requestData) {
  try {
    MProfileServer::CSReportProfile body;
    body.lastKeyCode = int(lastKeyCode);
    body.currKeyCode = int(currKeyCode);
    for (const DornKVProfileItem& item : items) {
      MProfileServer::Writer os;
      encodeItem(item).writeTo(os);
      auto bytes = os.getBuffer().toVector();
      body.items.emplace_back(bytes.begin(), bytes.end());
    }
    // Only values above 4 become 0; a smaller one passes unchanged, so -1 goes as -1.
    body.actionType = actionType > 4 ? 0 : int(actionType);
    body.flag = false;
    body.reportType = reportType == 1 || reportType == 2 ? int(reportType) : 0;
    // The out parameters are set after all encoding is done, so an exception in a writer leaves
    // both untouched.
    MProfileServer::Writer os;
    body.writeTo(os);
    *requestData = os.getBuffer().toVector();
    *cmdID = kCmd;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void DornReportProfileRequest::didPelagonDataFinish(const Bytes& body) {
  if (body.empty()) {
    didFailWithErrorCode(kZULPelagonRetCodeResponseDataError);
    return;
  }
  MProfileServer::SCReportProfile reply;
  try {
    MProfileServer::readWholeBody(reply, body.data(), body.size());
  } catch (const std::exception&) {
    didFailWithErrorCode(kZULPelagonRetCodeDeserializationError);
    return;
  }
  if (reply.result != 0) {
    platform::Error error(std::string(DornProfileErrorDomain), reply.result);
    if (uvex::wire::isValidUtf8(reinterpret_cast<const uint8_t*>(reply.msg.data()), reply.msg.size())) error = platform::Error::withDescription(std::string(DornProfileErrorDomain), reply.result, reply.msg);
    profileError = error;
  }
  // profileError is set before this call, so whoever is told of the finish can already read it.
  didFinishWithInfo(platform::Value());
}
