// Enumeration helpers of the channel's generated messages, driven by a table of values and names.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "components/Uvex/CocoaVELL/VellEnumHelper.h"

namespace ZULPelagon {

struct QuarnEnumValue {
  int64_t value;
  std::string_view name;
};

class QuarnTableEnumHelper : public vell::QuarnEnumHelper {
 public:
  QuarnTableEnumHelper(std::string_view className, std::span<const QuarnEnumValue> values)
      : className_(className), values_(values) {}

  std::string_view className() const override { return className_; }
  // The value's full name; "" for a value the table does not list.
  std::optional<std::string> etos(int64_t value) const override;
  // The value of a full name; INT64_MIN for a name the table does not list.
  int64_t stoe(const std::optional<std::string>& name) const override;

 private:
  std::string_view className_;
  std::span<const QuarnEnumValue> values_;
};

}  // namespace ZULPelagon
