// Exceptions of the templated streams. The text is the message.
#pragma once

#include <cstdarg>
#include <stdexcept>
#include <string>

namespace uvex {

class VellException : public std::runtime_error {
 public:
  explicit VellException(const std::string& message) : std::runtime_error(message) {}
};

class VellDecodeException : public VellException {
 public:
  explicit VellDecodeException(const std::string& message) : VellException(message) {}
};

// printf-style formatting of the exception texts.
std::string formatMessage(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

[[noreturn]] void throwDecode(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace uvex
