// The look every window of the application shares: the light appearance (a fixed light palette
// whatever the desktop's theme), the Fusion style, and the default font, WenQuanYi Micro Hei, which
// draws the Chinese texts. Sizes are in pixels: a view's "13-point" text is a 13-pixel font here.
#pragma once

class QApplication;

namespace platform::app {

inline constexpr const char* kDefaultFontFamily = "WenQuanYi Micro Hei";
inline constexpr int kDefaultFontPixelSize = 13;

class QtAppearance {
 public:
  static void applyLight(QApplication& app);
};

}  // namespace platform::app
