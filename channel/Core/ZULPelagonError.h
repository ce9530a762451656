// The channel's return codes, error domains and small helpers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel/Envelope/ZULPelagonEnvelopeError.h"
#include "platform/value/Value.h"

// Return codes of the requests (error codes in kZULPelagonRequestErrorDomain).
inline constexpr int64_t kZULPelagonRetCodeDefault = -999;
inline constexpr int64_t kZULPelagonRetCodeSuccess = 0;
inline constexpr int64_t kZULPelagonRetCodeOtherError = -99;
inline constexpr int64_t kZULPelagonRetCodeRequestDataError = -100;
inline constexpr int64_t kZULPelagonRetCodeAccessLayerError = -101;
inline constexpr int64_t kZULPelagonRetCodeSerializationError = -102;
inline constexpr int64_t kZULPelagonRetCodeDeserializationError = -103;
inline constexpr int64_t kZULPelagonRetCodeResponseDataError = -104;
inline constexpr int64_t kZULPelagonRetCodeServerResultCodeError = -105;
// A command issued on an object request that already carries one.
inline constexpr int64_t kZULPelagonRetCodeRequestBusy = -106;
// An object request whose answer did not come in time.
inline constexpr int64_t kZULPelagonRetCodeTimeout = -10001;

// Error domains (kZULPelagonTaskErrorDomain and its codes: ZULPelagonEnvelopeError.h).
inline constexpr std::string_view kZULPelagonDataAccessLayerErrorDomain = "ZULPelagonDataAccessLayerErrorDomain";
inline constexpr std::string_view kZULPelagonDataBusinessLayerErrorDomain = "ZULPelagonDataBusinessLayerErrorDomain";
inline constexpr std::string_view kZULPelagonRequestErrorDomain = "ZULPelagonRequestErrorDomain";
inline constexpr std::string_view kZULPelagonNetworkRequestErrorDomain = "ZULPelagonNetworkRequestErrorDomain";
inline constexpr std::string_view kZULPelagonNetworkRequestStatusCodeErrorDomain =
    "ZULPelagonNetworkRequestStatusCodeErrorDomain";
inline constexpr std::string_view kZULPelagonErrorDomain = "ZULPelagonErrorDomain";
inline constexpr std::string_view kZULPelagonVIDErrorDomain = "ZULPelagonVIDErrorDomain";
inline constexpr std::string_view kZULPelagonIPv4ReportErrorDomain = "ZULPelagonIPv4ReportErrorDomain";

// An error of a domain with a code and no user information.
inline platform::Error ZULPelagonMakeError(std::string_view domain, int64_t code) {
  return platform::Error(std::string(domain), code);
}

// An error in kZULPelagonErrorDomain; a description goes under the localized-description key.
platform::Error ZULPelagonGetError(int64_t code, const std::optional<std::string>& description);

// What went wrong, in a few words, for the log: from the error's domain and code only (never its
// description, which may name addresses or carry text of the answer).
std::string ZULPelagonFailureCause(const platform::Error& error);
// The one log line of a command's failure: "channel: command <cmd> to <host> failed: <cause>
// (<domain> <code>)"; host is the endpoint's host[:port], "-" when no endpoint was reached.
void ZULPelagonLogCommandFailure(int64_t cmd, const std::string& host, const platform::Error& error);

// Replaces the vector's content with the data's bytes; nothing when either is absent.
void ZULPelagon_NSDataToVector(const platform::Data* data, std::vector<uint8_t>* vector);
// A new data object with the vector's bytes; none for none.
std::optional<platform::Data> ZULPelagon_NSDataFromVector(const std::vector<uint8_t>* vector);
