/*
 * Reduces a C++ exception to a name and a reason, leaving user information and call stack empty.
 */
#include "crashreport/core/FNCException.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "components/Uvex/wire/ObjectException.h"

namespace fennic {

FNCException FNCException::fromException(const std::exception& e) {
  FNCException out;
  if (auto* object = dynamic_cast<const uvex::ObjectException*>(&e)) {
    out.name = object->name();
    out.reason = object->reason();
    return out;
  }
  const char* mangled = typeid(e).name();
  int status = 0;
  // __cxa_demangle allocates with malloc, hence std::free. "St13runtime_error" becomes
  // "std::runtime_error"; if demangling fails, the mangled name is used.
  std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  out.name = status == 0 && d ? d.get() : mangled;
  out.reason = e.what();
  return out;
}

}  // namespace fennic
