/*
 * Builds the record of an exception the application reports itself. Exceptions and errors both go
 * through exceptionWithCategory(), which sets category, name and time, and then add their own
 * reason and extra information; the original object is kept alongside.
 */
#include "crashreport/core/FNCCrashUserException.h"

#include "crashreport/env/FNCHelper.h"

namespace fennic {

std::shared_ptr<FNCCrashUserException> FNCCrashUserException::exceptionWithCategory(uint64_t category,
                                                                                    std::optional<std::string> name) {
  auto e = std::make_shared<FNCCrashUserException>();
  e->category = category;
  e->name = std::move(name);
  e->occurTime = double(FNCHelper::currentTimeStamp());
  return e;
}

std::shared_ptr<FNCCrashUserException> FNCCrashUserException::exceptionWithException(const FNCException& exception) {
  auto e = exceptionWithCategory(kCategoryCocoa, exception.name);
  e->userException = exception;
  e->reason = exception.reason;
  e->userCallStack = exception.callStackSymbols;
  // Left unset when there is no user information, so a reader can tell none from an empty
  // description.
  if (!exception.userInfo.empty())
    e->extraInfo = platform::Dictionary{{"NSExceptionUserInfo", platform::Value(exception.userInfo).description()}};
  return e;
}

std::shared_ptr<FNCCrashUserException> FNCCrashUserException::exceptionWithError(const platform::Error& error) {
  auto e = exceptionWithCategory(kCategoryCocoa, "NSError(" + error.domain + ":" + std::to_string(error.code) + ")");
  e->userError = error;
  const platform::Value& described = error.userInfo[platform::kLocalizedDescriptionKey];
  // A description that is not a string gives an empty reason, not an unset one, so
  // exceptionReason() then returns "" and not "(null)".
  e->reason = described.isString() ? *described.asString() : std::string();
  if (!error.userInfo.empty())
    e->extraInfo = platform::Dictionary{{"NSErrorUserInfo", platform::Value(error.userInfo).description()}};
  return e;
}

bool FNCCrashUserException::isSupportedCategory(uint64_t category) {
  // The signed view lets the all-bits-set value count as -1 and pass; compared unsigned it would
  // be far above 6. 7 is refused.
  const int64_t c = static_cast<int64_t>(category);
  return c >= -1 && c <= 6;
}

std::string FNCCrashUserException::callStack() const {
  if (!userCallStack || userCallStack->empty()) return std::string();
  std::string out;
  for (size_t i = 0; i < userCallStack->size(); ++i) {
    if (i) out += "\n";
    out += (*userCallStack)[i];
  }
  return out;
}

}  // namespace fennic
