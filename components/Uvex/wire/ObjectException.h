// The exception of the object runtime: a name and a reason, like the platform's object exceptions.
// The object streams and message objects raise it with the name of their naming
// ("KezSerializableException", "SellaSerializableException") and a reason of the form
// "<method>, <line>: assert(<condition>) fail!".
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace uvex {

class ObjectException : public std::exception {
 public:
  ObjectException(std::string name, std::string reason) : name_(std::move(name)), reason_(std::move(reason)) {}
  const std::string& name() const { return name_; }
  const std::string& reason() const { return reason_; }
  const char* what() const noexcept override { return reason_.c_str(); }

 private:
  std::string name_;
  std::string reason_;
};

// "<method>, <line>: assert(<condition>) fail!"
std::string assertReason(std::string_view method, long line, std::string_view condition);

// Throws ObjectException(name, assertReason(...)).
[[noreturn]] void raiseAssert(std::string_view exceptionName, std::string_view method, long line,
                              std::string_view condition);

}  // namespace uvex
