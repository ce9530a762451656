// The platform's exception object: a name, a reason, a user-info dictionary and the call stack of
// the place that raised it. It is an ordinary C++ exception; raise() records the raising thread's
// return addresses first, like the platform's object exceptions do when they are raised.
//
// An exception of this type (or a subclass) that escapes a queue's block, a run-loop callback or
// reaches the terminate handler is uncaught: the registered uncaught-exception handler is called
// with it and then the process aborts. Only one handler is registered at a time; a crash reporter
// keeps the one it replaces and calls it on (chaining).
//
// Thread-safety: the handler may be set and read from any thread. An Exception is a value type.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <typeinfo>
#include <vector>

#include "platform/value/Value.h"

namespace platform {

class Exception : public std::exception {
 public:
  Exception(std::string name, std::string reason, Value userInfo = Value());
  const std::string& name() const { return name_; }
  const std::string& reason() const { return reason_; }
  const Value& userInfo() const { return userInfo_; }
  const char* what() const noexcept override { return reason_.c_str(); }

  // Return addresses of the raising thread, innermost first; empty for an exception that was
  // thrown without raise().
  const std::vector<uint64_t>& callStackReturnAddresses() const { return callStack_; }
  // One line per return address (see callStackSymbols() below).
  std::vector<std::string> callStackSymbols() const;

  // Records the calling thread's stack (without this frame) and throws a copy of the exception.
  [[noreturn]] void raise() const;

 private:
  std::string name_;
  std::string reason_;
  Value userInfo_;
  std::vector<uint64_t> callStack_;
};

// True when an object thrown with the type is an Exception (the type or a subclass of it).
bool isPlatformExceptionType(const std::type_info* thrownType);

// The platform's call-stack lines: "<index> <image> 0x<address> <symbol> + <offset>", the index
// padded to 4 columns and the image file name to 35; an address in no image shows "???" and the
// address itself as the symbol, an image without a named symbol near the address its base.
std::vector<std::string> callStackSymbols(const std::vector<uint64_t>& addresses);

// ---- uncaught exceptions ----
using UncaughtExceptionHandler = void (*)(const Exception&);

UncaughtExceptionHandler getUncaughtExceptionHandler();
void setUncaughtExceptionHandler(UncaughtExceptionHandler handler);

// The exception escaped to the top of a thread: "*** Terminating app due to uncaught exception
// '<name>', reason: '<reason>'" on stderr, the registered handler, then abort().
[[noreturn]] void exceptionEscaped(const Exception& exception);

// Called inside a catch block (or a terminate handler): when the exception being handled is an
// Exception, it escaped (exceptionEscaped, which does not return); otherwise nothing happens.
void escapeIfPlatformException() noexcept;

}  // namespace platform
