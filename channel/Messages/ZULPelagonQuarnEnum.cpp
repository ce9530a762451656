/*
 * Looks enumeration values and names up by walking the helper's table from the front, so the first
 * of any duplicate entries wins in both directions.
 */
#include "channel/Messages/ZULPelagonQuarnEnum.h"

namespace ZULPelagon {

std::optional<std::string> QuarnTableEnumHelper::etos(int64_t value) const {
  for (const QuarnEnumValue& v : values_)
    if (v.value == value) return std::string(v.name);
  return std::string();
}

int64_t QuarnTableEnumHelper::stoe(const std::optional<std::string>& name) const {
  for (const QuarnEnumValue& v : values_)
    if (vell::isQuarnEnumStringEqual(name, std::string(v.name))) return v.value;
  return kUnknownValue;
}

}  // namespace ZULPelagon
