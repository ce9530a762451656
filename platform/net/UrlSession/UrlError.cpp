/*
 * Builds the URL-loading errors: a code in one fixed domain, a description, and the failing URL as
 * text when there is one. The caller's own description wins; without it the text is looked up by
 * code.
 */
#include "platform/net/UrlSession/UrlError.h"

namespace platform::net {
namespace {
// Takes a plain int, so any value is accepted: kUrlErrorUnknown and codes without a case get the
// default text. Bad and unsupported URLs share one text, so tell them apart by code.
const char* defaultDescription(int code) {
  switch (code) {
    case kUrlErrorCancelled: return "cancelled";
    case kUrlErrorBadURL: return "unsupported URL";
    case kUrlErrorTimedOut: return "The request timed out.";
    case kUrlErrorUnsupportedURL: return "unsupported URL";
    case kUrlErrorCannotFindHost: return "A server with the specified hostname could not be found.";
    case kUrlErrorCannotConnectToHost: return "Could not connect to the server.";
    case kUrlErrorNetworkConnectionLost: return "The network connection was lost.";
    case kUrlErrorHTTPTooManyRedirects: return "too many HTTP redirects";
    case kUrlErrorNotConnectedToInternet: return "The Internet connection appears to be offline.";
    case kUrlErrorBadServerResponse: return "The server returned a bad response.";
    case kUrlErrorCannotDecodeContentData: return "The content could not be decoded.";
    case kUrlErrorSecureConnectionFailed: return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case kUrlErrorServerCertificateHasBadDate: return "The certificate for this server has expired.";
    case kUrlErrorServerCertificateUntrusted: return "The certificate for this server is invalid.";
    case kUrlErrorServerCertificateNotYetValid: return "The certificate for this server is not yet valid.";
    case kUrlErrorCannotCreateFile: return "The file could not be created.";
    case kUrlErrorCannotWriteToFile: return "The file could not be written.";
    default: return "An unknown error occurred.";
  }
}
}  // namespace

Error urlError(int code, const Url* failingUrl, std::string_view description) {
  Dictionary info;
  // An empty description counts as none: kUrlErrorTimedOut without one gives "The request timed
  // out."
  info.set(std::string(kLocalizedDescriptionKey),
           description.empty() ? std::string(defaultDescription(code)) : std::string(description));
  // With a null URL the key is left out, so readers must expect it to be absent. Only the text is
  // stored, not the pointer.
  if (failingUrl) info.set(std::string(kUrlErrorFailingUrlStringKey), failingUrl->absoluteString());
  return Error(std::string(kUrlErrorDomain), code, std::move(info));
}

}  // namespace platform::net
