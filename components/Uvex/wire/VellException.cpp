/*
 * Turns printf-style arguments into a string, which formatMessage returns and throwDecode throws
 * as a VellDecodeException.
 */
#include "components/Uvex/wire/VellException.h"

#include <cstdio>

namespace uvex {

namespace {
std::string vformat(const char* fmt, va_list ap) {
  char buf[256];
  va_list copy;
  // vsnprintf uses up the list it is given, so the first pass gets a copy and ap stays fresh for
  // the second.
  va_copy(copy, ap);
  int n = std::vsnprintf(buf, sizeof buf, fmt, copy);
  va_end(copy);
  if (n < 0) return fmt;
  if (size_t(n) < sizeof buf) return std::string(buf, size_t(n));
  std::string s(size_t(n) + 1, '\0');
  std::vsnprintf(s.data(), s.size(), fmt, ap);
  s.resize(size_t(n));
  return s;
}
}  // namespace

std::string formatMessage(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return s;
}

void throwDecode(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  throw VellDecodeException(s);
}

}  // namespace uvex
