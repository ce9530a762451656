// Base of the generated enumeration helpers. A helper is named after its enumeration with "Helper"
// appended; its value names are the enumeration's name, "_" and the value's name, e.g.
// "ZULPelagon_Quarn_EVidCheck_EVIDREPORT" for ZULPelagon_Quarn_EVidCheckHelper.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "components/Uvex/CocoaVELL/Naming.h"

namespace vell {

// Equal when both are absent or empty, or when they have the same characters.
bool isVellEnumStringEqual(const std::optional<std::string>& a, const std::optional<std::string>& b);
inline bool isQuarnEnumStringEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return isVellEnumStringEqual(a, b);
}

template <class N>
class BasicEnumHelper {
 public:
  static constexpr int64_t kUnknownValue = std::numeric_limits<int64_t>::min();

  virtual ~BasicEnumHelper() = default;
  // The helper's class name, e.g. "ZULPelagon_Quarn_EVidCheckHelper".
  virtual std::string_view className() const { return N::enumHelperClass; }
  // The value's full name: nothing in the base; generated helpers give "" for unknown values.
  virtual std::optional<std::string> etos(int64_t value) const {
    (void)value;
    return std::nullopt;
  }
  // The value of a full name; kUnknownValue for names the helper does not know.
  virtual int64_t stoe(const std::optional<std::string>& name) const {
    (void)name;
    return kUnknownValue;
  }

  // The short name (without the enumeration's name and its "_"); nothing when etos gives nothing
  // or "".
  std::optional<std::string> eto_s(int64_t value) const {
    auto full = etos(value);
    if (!full || full->empty()) return std::nullopt;
    size_t cut = className().size() >= 5 ? className().size() - 5 : 0;
    if (cut > full->size()) return std::nullopt;
    return full->substr(cut);
  }
  // The value of a short name.
  int64_t _stoe(std::string_view shortName) const {
    std::string_view cls = className();
    std::string full(cls.substr(0, cls.size() >= 6 ? cls.size() - 6 : 0));
    full.append("_").append(shortName);
    return stoe(full);
  }
};

using VellEnumHelper = BasicEnumHelper<VellNaming>;
using QuarnEnumHelper = BasicEnumHelper<QuarnNaming>;

}  // namespace vell
