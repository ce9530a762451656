/*
 * Builds, mixes and prints colours with stateless functions; alpha and the mixing fraction are
 * clamped to 0 through 1, so out-of-range arguments are accepted.
 */
#include "frameworks/AGCommon/UI/AGColor.h"

#include <algorithm>
#include <cmath>

QColor colorWithHex(uint32_t hex, double alpha) {
  // 0x336699 gives red 51, green 102 and blue 153; the top eight bits are ignored.
  QColor c((hex >> 16) & 0xFF, (hex >> 8) & 0xFF, hex & 0xFF);
  c.setAlphaF(float(std::clamp(alpha, 0.0, 1.0)));
  return c;
}

QColor blendWithColor(const QColor& color, const QColor& other, double fraction) {
  double f = std::clamp(fraction, 0.0, 1.0);
  auto mix = [f](double a, double b) { return a + (b - a) * f; };
  QColor out;
  out.setRgbF(float(mix(color.redF(), other.redF())), float(mix(color.greenF(), other.greenF())),
              float(mix(color.blueF(), other.blueF())), float(mix(color.alphaF(), other.alphaF())));
  return out;
}

QString colorHexString(const QColor& color) {
  return color.alpha() == 255 ? color.name(QColor::HexRgb) : color.name(QColor::HexArgb);
}
