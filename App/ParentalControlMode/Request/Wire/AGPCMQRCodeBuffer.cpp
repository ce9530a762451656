/*
 * Filters a QR-code reply's text down to Base64 characters, then decodes it.
 */
#include "App/ParentalControlMode/Request/Wire/AGPCMQRCodeBuffer.h"

#include <string>

#include "components/DornComponents/Foundation/DornDataEncoding.h"

namespace {

bool isBase64Character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

}  // namespace

std::optional<platform::Data> AGPCMDataFromQRCodeBuffer(std::string_view buffer) {
  std::string kept;
  kept.reserve(buffer.size());
  // Dropping characters rejoins broken lines: "QU", a newline and "JD" become "QUJD", which
  // decodes to "ABC".
  for (char c : buffer)
    if (isBase64Character(c)) kept.push_back(c);
  return initWithDornBase64EncodedString(kept);
}
