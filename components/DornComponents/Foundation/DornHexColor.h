// Colours written as hexadecimal text (the string category HexInteger).
//
// hexColor: six or eight hexadecimal digits, red, green, blue and an optional alpha, two digits
// each, optionally after "0x" or "#"; six digits get the alpha FF. Each channel is its byte / 255.
// Any other length, or a character that is not a hexadecimal digit, gives nothing.
#pragma once

#include <optional>
#include <string_view>

struct DornColor {
  double red = 0, green = 0, blue = 0, alpha = 1;
  bool operator==(const DornColor&) const = default;
};

std::optional<DornColor> hexColor(std::string_view text);
