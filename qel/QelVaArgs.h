// Internal to libqel: an argument list of the formatting and scanning engines.
#pragma once

#include <cstdarg>

namespace qel_detail {

// Holds its own copy of the caller's argument list, so that the caller's stays untouched.
struct VaArgs {
  va_list ap;
  explicit VaArgs(va_list src) { va_copy(ap, src); }
  ~VaArgs() { va_end(ap); }
  VaArgs(const VaArgs&) = delete;
  VaArgs& operator=(const VaArgs&) = delete;
};

}  // namespace qel_detail
