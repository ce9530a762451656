#include "components/Uvex/CocoaVELL/VellEnumHelper.h"

namespace vell {

bool isVellEnumStringEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (&a == &b) return true;
  std::string_view x = a ? std::string_view(*a) : std::string_view();
  std::string_view y = b ? std::string_view(*b) : std::string_view();
  if (x.size() != y.size()) return false;
  // Names of one enumeration share their prefix: comparing from the end finds a difference sooner.
  for (size_t i = x.size(); i > 0; --i)
    if (x[i - 1] != y[i - 1]) return false;
  return true;
}

}  // namespace vell
