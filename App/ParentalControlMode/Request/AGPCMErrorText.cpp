/*
 * Turns an error into a short text by looking first at its domain and then, where the domain needs
 * it, at its code. AGPCMErrorReason handles the URL and command domains itself and leaves the
 * other named domains to channelReason. The code is appended in one place at the end, so the
 * helpers return bare phrases.
 */
#include "App/ParentalControlMode/Request/AGPCMErrorText.h"

#include "App/ParentalControlMode/Request/AGPCMInfoRequest.h"
#include "channel/Core/ZULPelagonError.h"
#include "platform/net/UrlSession/UrlError.h"

namespace {

std::string urlReason(int64_t code) {
  using namespace platform::net;
  switch (code) {
    case kUrlErrorNotConnectedToInternet: return "网络未连接";
    case kUrlErrorTimedOut: return "连接超时";
    case kUrlErrorCannotFindHost: return "找不到服务器";
    case kUrlErrorCannotConnectToHost:
    case kUrlErrorNetworkConnectionLost: return "无法连接到服务器";
    case kUrlErrorCancelled: return "请求已取消";
    case kUrlErrorBadServerResponse:
    case kUrlErrorCannotDecodeContentData: return "服务器的回应有误";
    default:
      // These codes are negative, so the range runs downwards and includes both ends: -1206 is
      // still a failed secure connection, -1207 gets the general text.
      if (code <= kUrlErrorSecureConnectionFailed && code >= -1206) return "安全连接失败";
      return "网络异常";
  }
}

// Only the request domain is split by code; a domain not listed here ends in the general network
// text.
std::string channelReason(const platform::Error& error) {
  if (error.domain == kZULPelagonRequestErrorDomain) {
    switch (error.code) {
      case kZULPelagonRetCodeTimeout: return "服务器未及时响应";
      case kZULPelagonRetCodeDeserializationError:
      case kZULPelagonRetCodeResponseDataError: return "服务器的回应有误";
      case kZULPelagonRetCodeRequestBusy: return "请求正忙";
      default: return "请求失败";
    }
  }
  if (error.domain == kZULPelagonNetworkRequestStatusCodeErrorDomain) return "服务器出错";
  if (error.domain == kZULPelagonErrorDomain) return "设备未能在服务器登记";
  if (error.domain == kZULPelagonDataAccessLayerErrorDomain || error.domain == kZULPelagonDataBusinessLayerErrorDomain)
    return "服务器拒绝了请求";
  return "网络异常";
}

}  // namespace

std::string AGPCMErrorReason(const platform::Error& error) {
  std::string reason;
  if (error.domain == platform::net::kUrlErrorDomain) {
    reason = urlReason(error.code);
  } else if (error.domain == kAGPCMInfoRequestErrorDomain) {
    switch (error.code) {
      case kAGPCMInfoRequestRetCodeError: {
        reason = "服务器拒绝了请求";
        const std::string* msg = error.userInfo[kAGPCMInfoRequestMsgKey].asString();
        if (msg && !msg->empty()) reason += "：" + *msg;
        break;
      }
      case kAGPCMInfoRequestNoImageError: reason = "未能得到二维码"; break;
      case kAGPCMInfoRequestNoIdentityError: reason = "设备尚未在服务器登记"; break;
      case kAGPCMInfoRequestTooLargeError: reason = "内容过大"; break;
      default: reason = "请求失败"; break;
    }
  } else if (error.domain.empty()) {
    // Returns at once because an error without a domain gets no code after its text; the other
    // branches go on to the common ending.
    return "未知错误";
  } else {
    reason = channelReason(error);
  }
  return reason + "（" + std::to_string(error.code) + "）";
}
