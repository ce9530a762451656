/*
 * Builds the assertion text and throws it, with the caller's exception name, as an
 * ObjectException.
 */
#include "components/Uvex/wire/ObjectException.h"

namespace uvex {

std::string assertReason(std::string_view method, long line, std::string_view condition) {
  std::string r;
  // The fixed text takes 18 characters, which leaves 14 for the line number.
  r.reserve(method.size() + condition.size() + 32);
  r.append(method).append(", ").append(std::to_string(line)).append(": assert(");
  r.append(condition).append(") fail!");
  return r;
}

void raiseAssert(std::string_view exceptionName, std::string_view method, long line, std::string_view condition) {
  throw ObjectException(std::string(exceptionName), assertReason(method, line, condition));
}

}  // namespace uvex
