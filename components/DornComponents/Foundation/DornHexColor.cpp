/*
 * Strips at most one prefix, checks how many digits are left, then decodes them to bytes and
 * scales each byte to the range 0 to 1.
 */
#include "components/DornComponents/Foundation/DornHexColor.h"

#include "components/DornComponents/Foundation/DornDataEncoding.h"

std::optional<DornColor> hexColor(std::string_view text) {
  if (text.starts_with("0x")) {
    text.remove_prefix(2);
  } else if (text.starts_with("#")) {
    text.remove_prefix(1);
  }
  if (text.size() != 6 && text.size() != 8) return std::nullopt;
  auto bytes = dornDataWithHexString(text);
  if (!bytes) return std::nullopt;
  // Six digits decode to three bytes, so index 3 lies past the end and gives 1.0: "#FF8000"
  // becomes 1, 128/255, 0, 1.
  auto channel = [&](size_t i) { return i < bytes->size() ? (*bytes)[i] / 255.0 : 1.0; };
  return DornColor{channel(0), channel(1), channel(2), channel(3)};
}
