/*
 * Turns error domains and codes into short log phrases, and holds the helpers that build errors
 * and copy bytes. ZULPelagonFailureCause picks the domain first and the code second, since the
 * same number means different things in different domains; ZULPelagonLogCommandFailure wraps its
 * phrase into the log line together with the raw domain and code.
 */
#include "channel/Core/ZULPelagonError.h"

#include "platform/log/Log.h"
#include "platform/net/UrlSession/UrlError.h"

std::string ZULPelagonFailureCause(const platform::Error& error) {
  using namespace platform::net;
  const int64_t code = error.code;
  if (error.domain == kUrlErrorDomain) {
    switch (code) {
      case kUrlErrorTimedOut: return "timed out";
      case kUrlErrorNetworkConnectionLost: return "connection lost before the answer";
      case kUrlErrorCannotConnectToHost: return "cannot connect";
      case kUrlErrorCannotFindHost: return "host not found";
      case kUrlErrorNotConnectedToInternet: return "not connected";
      case kUrlErrorBadURL:
      case kUrlErrorUnsupportedURL: return "bad endpoint address";
      case kUrlErrorBadServerResponse: return "bad HTTP answer";
      case kUrlErrorSecureConnectionFailed: return "TLS failed";
      case kUrlErrorServerCertificateHasBadDate:
      case kUrlErrorServerCertificateUntrusted:
      case kUrlErrorServerCertificateNotYetValid: return "server certificate refused";
      case kUrlErrorCancelled: return "cancelled";
      // A vague phrase is enough for unlisted codes, as the log line prints the number next to it.
      default: return "transport error";
    }
  }
  // The code is the HTTP status itself, so 503 reads "HTTP status 503".
  if (error.domain == kZULPelagonNetworkRequestStatusCodeErrorDomain) return "HTTP status " + std::to_string(code);
  // Only -1 means that there was nothing to send; every other code of this domain reads as a
  // missing transport.
  if (error.domain == kZULPelagonNetworkRequestErrorDomain) return code == -1 ? "no envelope to send" : "no transport";
  if (error.domain == kZULPelagonTaskErrorDomain) {
    switch (code) {
      case kZULPelagonTaskErrorUndecodableResponse: return "the answer is no envelope of this request (damaged, cut short or of another key)";
      case kZULPelagonTaskErrorNoItems: return "the answer carries no items";
      case kZULPelagonTaskErrorUnanswered: return "no answer to the command after the re-send";
      case kZULPelagonTaskErrorNoKeyBlock: return "no session key";
      case kZULPelagonTaskErrorNoSignature: return "the envelope cannot be signed";
      case kZULPelagonTaskErrorUnprotectedResponse: return "the answer came unencrypted";
      default: return "envelope error";
    }
  }
  if (error.domain == kZULPelagonDataAccessLayerErrorDomain) {
    switch (code) {
      case 2: return "return code 2 (session expired)";
      case 10: return "return code 10 (sequence number refused)";
      case 11: return "return code 11 (replay: nonce seen before)";
      case 72: return "access code 72 after the re-send";
      // Codes without a phrase of their own keep their number: 7 gives "return code 7".
      default: return "return code " + std::to_string(code);
    }
  }
  if (error.domain == kZULPelagonDataBusinessLayerErrorDomain) return "business code " + std::to_string(code);
  // The timeout code -10001 gives "no answer in time", while -106 gives "request error -106".
  if (error.domain == kZULPelagonRequestErrorDomain)
    return code == kZULPelagonRetCodeTimeout ? "no answer in time" : "request error " + std::to_string(code);
  // Domains not compared above, such as kZULPelagonErrorDomain and kZULPelagonVIDErrorDomain, end
  // here.
  return "error";
}

void ZULPelagonLogCommandFailure(int64_t cmd, const std::string& host, const platform::Error& error) {
  // The casts match %lld on platforms where int64_t is long. The error's description is left out
  // of the line on purpose, so a new argument here must not bring it back.
  AG_LOG("channel: command %lld to %@ failed: %@ (%@ %lld)", (long long)cmd, host.empty() ? std::string("-") : host,
         ZULPelagonFailureCause(error), error.domain, (long long)error.code);
}

platform::Error ZULPelagonGetError(int64_t code, const std::optional<std::string>& description) {
  // Only an absent description takes this path; an empty string still counts as one and is
  // attached.
  if (!description) return platform::Error(std::string(kZULPelagonErrorDomain), code);
  return platform::Error::withDescription(std::string(kZULPelagonErrorDomain), code, *description);
}

void ZULPelagon_NSDataToVector(const platform::Data* data, std::vector<uint8_t>* vector) {
  // Empty data empties the vector, whereas null data leaves its old content in place.
  if (data && vector) vector->assign(data->begin(), data->end());
}

std::optional<platform::Data> ZULPelagon_NSDataFromVector(const std::vector<uint8_t>* vector) {
  // Null and empty stay distinct: a null vector gives no value, an empty one gives a data object
  // of zero bytes.
  if (!vector) return std::nullopt;
  return platform::Data(vector->begin(), vector->end());
}
