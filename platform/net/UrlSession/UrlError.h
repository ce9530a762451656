// Errors of the URL-loading system: the domain "NSURLErrorDomain" with the platform's usual codes.
// userInfo carries a description (kLocalizedDescriptionKey) and, when known, the failing URL as
// text (kUrlErrorFailingUrlStringKey).
#pragma once

#include <string>
#include <string_view>

#include "platform/net/UrlSession/Url.h"
#include "platform/value/Value.h"

namespace platform::net {

inline constexpr std::string_view kUrlErrorDomain = "NSURLErrorDomain";
inline constexpr std::string_view kUrlErrorFailingUrlStringKey = "NSErrorFailingURLStringKey";

enum UrlErrorCode : int {
  kUrlErrorUnknown = -1,
  kUrlErrorCancelled = -999,
  kUrlErrorBadURL = -1000,
  kUrlErrorTimedOut = -1001,
  kUrlErrorUnsupportedURL = -1002,
  kUrlErrorCannotFindHost = -1003,
  kUrlErrorCannotConnectToHost = -1004,
  kUrlErrorNetworkConnectionLost = -1005,
  kUrlErrorHTTPTooManyRedirects = -1007,
  kUrlErrorNotConnectedToInternet = -1009,
  kUrlErrorBadServerResponse = -1011,
  kUrlErrorCannotDecodeContentData = -1016,
  kUrlErrorSecureConnectionFailed = -1200,
  kUrlErrorServerCertificateHasBadDate = -1201,
  kUrlErrorServerCertificateUntrusted = -1202,
  kUrlErrorServerCertificateNotYetValid = -1204,
  kUrlErrorCannotCreateFile = -3000,
  kUrlErrorCannotWriteToFile = -3003,
};

Error urlError(int code, const Url* failingUrl, std::string_view description = {});

}  // namespace platform::net
