// The colour helpers the shared framework adds to colours: colorWithHex (0xRRGGBB, with an alpha
// from 0 to 1) and blendWithColor (this colour mixed with another at a fraction: 0 keeps it, 1 gives
// the other; alpha blended alike).
#pragma once

#include <QColor>

#include <cstdint>

QColor colorWithHex(uint32_t hex, double alpha = 1.0);
QColor blendWithColor(const QColor& color, const QColor& other, double fraction);
// "#RRGGBB" (or "#AARRGGBB" when not opaque), for style sheets and HTML.
QString colorHexString(const QColor& color);
