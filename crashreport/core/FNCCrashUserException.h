// An exception the application reports itself (a caught exception, an error, or one of its own),
// as the crash module turns it into an exception record of its own type.
//
// Categories: -1 (all bits set) to 6 are supported; the public calls report caught exceptions and
// errors as 3.
//
// Thread-safety: a plain value; build it on one thread and hand it over.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crashreport/core/FNCException.h"
#include "platform/value/Value.h"

namespace fennic {

class FNCCrashUserException {
 public:
  static constexpr uint64_t kCategoryCocoa = 3;

  // occurTime is now in milliseconds since 1970.
  static std::shared_ptr<FNCCrashUserException> exceptionWithCategory(uint64_t category, std::optional<std::string> name);
  // Category 3, the exception's name, reason and call-stack lines; its user information, when it
  // has any, as {"NSExceptionUserInfo": <description>}.
  static std::shared_ptr<FNCCrashUserException> exceptionWithException(const FNCException& exception);
  // Category 3, named "NSError(<domain>:<code>)", the error's localized description as reason; its
  // user information, when it has any, as {"NSErrorUserInfo": <description>}.
  static std::shared_ptr<FNCCrashUserException> exceptionWithError(const platform::Error& error);
  static bool isSupportedCategory(uint64_t category);

  std::string exceptionName() const { return name.value_or("(null)"); }
  std::string exceptionReason() const { return reason.value_or("(null)"); }
  // The call-stack lines joined by line feeds, or "".
  std::string callStack() const;

  uint64_t category = 0;
  std::optional<std::string> name;
  std::optional<std::string> reason;
  std::optional<std::vector<std::string>> userCallStack;
  std::optional<platform::Dictionary> extraInfo;
  double occurTime = 0;
  std::optional<platform::Error> userError;
  std::optional<FNCException> userException;
};

}  // namespace fennic
