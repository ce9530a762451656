/*
 * Builds the Objective-C style method name "-[Class selector]" for assertion failures raised
 * through uvex::raiseAssert, and instantiates the runtime's templates for the two built-in
 * namings.
 */
#include "components/Uvex/CocoaVELL/VellRuntimeImpl.h"

namespace vell {

void raiseFailure(std::string_view exceptionName, std::string_view cls, std::string_view selector, long line,
                  std::string_view condition) {
  std::string method;
  // The 4 covers the added characters: "-[", one space and "]".
  method.reserve(cls.size() + selector.size() + 4);
  method.append("-[").append(cls).append(" ").append(selector).append("]");
  uvex::raiseAssert(exceptionName, method, line, condition);
}

}  // namespace vell

VELL_INSTANTIATE_NAMING(::vell::VellNaming)
VELL_INSTANTIATE_NAMING(::vell::QuarnNaming)
