/*
 * Serves named colours from a fixed table and draws named images on request. An image name maps to
 * a painter function; image() looks it up among the built-in painters, then among those added by
 * registerImage(), and runs it on a fresh transparent pixmap. Most built-in drawings place their
 * shapes as fractions of the target rectangle, so they scale with the size asked for. Separate
 * helpers recolour pixmaps, set widget text colours and store asset names as object properties.
 */
#include "frameworks/AGCommon/UI/AGAssets.h"

#include <QFont>
#include <QHash>
#include <QLinearGradient>
#include <QObject>
#include <QVariant>
#include <QWidget>
#include <QPainter>
#include <QPainterPath>

#include <functional>

#include "frameworks/AGCommon/UI/AGColor.h"
#include "platform/log/Log.h"

namespace {

const QHash<QString, QColor>& colors() {
  static const QHash<QString, QColor> table = {
      {"color_blue", colorWithHex(0x1E6FFF)},   {"color_black", colorWithHex(0x1F1F1F)},
      {"color_gray", colorWithHex(0x8A8F99)},   {"color_green", colorWithHex(0x15B86A)},
      {"color_red", colorWithHex(0xF04134)},    {"color_white", colorWithHex(0xFFFFFF)},
      {"color_light_gray", colorWithHex(0xF5F6F8)}, {"color_border", colorWithHex(0xE1E3E8)},
      {"color_orange", colorWithHex(0xFF8A00)},
  };
  return table;
}

using Painter = std::function<void(QPainter&, const QRectF&)>;

// Lookup for the painters below. Unlike AGAssets::color() it neither logs nor falls back to
// magenta: an unknown name gives an invalid QColor, so names here must match the table exactly.
QColor c(const char* name) { return colors().value(name); }

void shield(QPainter& p, const QRectF& r, const QColor& fill) {
  QPainterPath path;
  double w = r.width(), h = r.height();
  path.moveTo(r.left() + w * 0.5, r.top() + h * 0.06);
  path.lineTo(r.left() + w * 0.88, r.top() + h * 0.2);
  // The two curves mirror each other about the middle: the control points at 0.88 and 0.7 of the
  // width return as 0.3 and 0.12. Change them in pairs to keep the outline symmetric.
  path.cubicTo(r.left() + w * 0.88, r.top() + h * 0.62, r.left() + w * 0.7, r.top() + h * 0.84,
               r.left() + w * 0.5, r.top() + h * 0.96);
  path.cubicTo(r.left() + w * 0.3, r.top() + h * 0.84, r.left() + w * 0.12, r.top() + h * 0.62,
               r.left() + w * 0.12, r.top() + h * 0.2);
  // Closing the path draws the last edge, from the left corner back up to the top point.
  path.closeSubpath();
  p.fillPath(path, fill);
}

void toolbox(QPainter& p, const QRectF& r, const QColor& fill) {
  double w = r.width(), h = r.height();
  QRectF body(r.left() + w * 0.12, r.top() + h * 0.34, w * 0.76, h * 0.54);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(body, w * 0.08, w * 0.08);
  QPen pen(fill, std::max(1.0, w * 0.08));
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  // The handle spans 0.16 to 0.36 of the height and the body starts at 0.34, so the handle's lower
  // edge merges into the body.
  p.drawRoundedRect(QRectF(r.left() + w * 0.36, r.top() + h * 0.16, w * 0.28, h * 0.2), w * 0.04, w * 0.04);
}

void umbrella(QPainter& p, const QRectF& r, const QColor& color, bool filled) {
  double w = r.width(), h = r.height();
  QPainterPath canopy;
  canopy.moveTo(r.left() + w * 0.06, r.top() + h * 0.52);
  // The arc's box is 0.84 high from 0.1, so its middle lies at 0.1 + 0.42 = 0.52, the height of
  // the starting point. Starting at 180 degrees (left) and sweeping -180 runs clockwise over the
  // top to the right end.
  canopy.arcTo(QRectF(r.left() + w * 0.06, r.top() + h * 0.1, w * 0.88, h * 0.84), 180, -180);
  canopy.closeSubpath();
  // The minimum keeps small icons visible: at 32 pixels the line is 2.88 wide, at 10 pixels it
  // would be 0.9 and is raised to 1.
  QPen pen(color, std::max(1.0, w * 0.09));
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  p.setBrush(filled ? QBrush(color) : QBrush(Qt::NoBrush));
  p.drawPath(canopy);
  p.setBrush(Qt::NoBrush);
  QPainterPath handle;
  handle.moveTo(r.left() + w * 0.5, r.top() + h * 0.52);
  handle.lineTo(r.left() + w * 0.5, r.top() + h * 0.84);
  // The box's right side is at 0.32 + 0.18 = 0.5 and its middle at 0.84, where the shaft ends, so
  // the hook continues the line without a gap and curls under to the left.
  handle.arcTo(QRectF(r.left() + w * 0.32, r.top() + h * 0.74, w * 0.18, h * 0.2), 0, -180);
  p.drawPath(handle);
}

// A disc with a white mark: a line through the points (fractions of the disc's size). A clear disc
// adds a mark to what is drawn already.
void badge(QPainter& p, const QRectF& r, const QColor& disc, std::initializer_list<QPointF> mark) {
  if (disc.alpha() > 0) {
    p.setPen(Qt::NoPen);
    p.setBrush(disc);
    p.drawEllipse(r);
  }
  QPen pen(Qt::white, std::max(1.5, r.width() * 0.1));
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  QPolygonF line;
  for (const QPointF& m : mark) line << QPointF(r.left() + r.width() * m.x(), r.top() + r.height() * m.y());
  p.drawPolyline(line);
}

// A round avatar: a head of the given size over shoulders, on a disc.
void avatar(QPainter& p, const QRectF& r, const QColor& disc, const QColor& figure, double head) {
  double w = r.width(), h = r.height();
  p.setPen(Qt::NoPen);
  p.setBrush(disc);
  p.drawEllipse(r);
  p.setBrush(figure);
  // Centred for any head size: with 0.36 the head runs from 0.32 to 0.68 of the width, and the
  // shoulders, twice as wide, from 0.14 to 0.86.
  p.drawEllipse(QRectF(r.left() + w * (0.5 - head / 2), r.top() + h * 0.2, w * head, h * head));
  // drawPie takes sixteenths of a degree, so 180 * 16 is the upper half of the ellipse; only 0.58
  // to 0.93 of the height is covered.
  p.drawPie(QRectF(r.left() + w * (0.5 - head), r.top() + h * 0.58, w * head * 2, h * 0.7), 0, 180 * 16);
}

const QHash<QString, Painter>& painters() {
  // Built once, on first use. Each painter looks its colours up when it draws, not when the table
  // is made.
  static const QHash<QString, Painter> table = {
      {"icon_nav_antivirus_normal", [](QPainter& p, const QRectF& r) { shield(p, r, c("color_gray")); }},
      {"icon_nav_antivirus_selected", [](QPainter& p, const QRectF& r) { shield(p, r, c("color_blue")); }},
      {"icon_nav_tools_normal", [](QPainter& p, const QRectF& r) { toolbox(p, r, c("color_gray")); }},
      {"icon_nav_tools_selected", [](QPainter& p, const QRectF& r) { toolbox(p, r, c("color_blue")); }},
      {"icon_user",
       [](QPainter& p, const QRectF& r) {
         p.setPen(Qt::NoPen);
         p.setBrush(Qt::black);
         double w = r.width(), h = r.height();
         p.drawEllipse(QRectF(r.left() + w * 0.3, r.top() + h * 0.08, w * 0.4, h * 0.4));
         p.drawPie(QRectF(r.left() + w * 0.1, r.top() + h * 0.54, w * 0.8, h * 0.8), 0, 180 * 16);
       }},
      {"icon_pcm_umbrella", [](QPainter& p, const QRectF& r) { umbrella(p, r, c("color_blue"), false); }},
      {"icon_pcm_umbrella_fill", [](QPainter& p, const QRectF& r) { umbrella(p, r, c("color_blue"), true); }},
      {"icon_folder",
       [](QPainter& p, const QRectF& r) {
         double w = r.width(), h = r.height();
         p.setPen(Qt::NoPen);
         p.setBrush(colorWithHex(0xFFC53D));
         // The tab goes first: it reaches down to 0.38 of the height and the body, starting at
         // 0.28, covers its lower part.
         p.drawRoundedRect(QRectF(r.left() + w * 0.06, r.top() + h * 0.18, w * 0.4, h * 0.2), w * 0.05, w * 0.05);
         p.setBrush(colorWithHex(0xFFD666));
         p.drawRoundedRect(QRectF(r.left() + w * 0.06, r.top() + h * 0.28, w * 0.88, h * 0.58), w * 0.06, w * 0.06);
       }},
      {"bg_pcm_tip",
       [](QPainter& p, const QRectF& r) {
         QLinearGradient g(r.topLeft(), r.bottomRight());
         g.setColorAt(0, colorWithHex(0xE6F7FF));
         g.setColorAt(1, colorWithHex(0xB0E8FF));
         p.fillRect(r, g);
         // The picture sits in the bottom-right corner, clear of the tip's texts (top left) and
         // of its button (bottom left).
         double side = r.height() * 0.4;
         // The margin is 6% of each dimension. For a 300 by 100 tip the side is 40, so the picture
         // starts at x = 300 - 18 - 40 = 242 and y = 100 - 6 - 40 = 54.
         umbrella(p, QRectF(r.right() - r.width() * 0.06 - side, r.bottom() - r.height() * 0.06 - side, side, side),
                  colorWithHex(0x1E6FFF, 0.25), true);
       }},
      {"full_disk_permission_guide",
       [](QPainter& p, const QRectF& r) {
         p.fillRect(r, c("color_light_gray"));
         p.setPen(QPen(c("color_border"), 2));
         p.drawRect(r.adjusted(10, 10, -10, -10));
         // The lock and the rows use pixel offsets, not fractions, so they keep their place and
         // height at any size; only the rows' width follows the picture's.
         QRectF lock(r.left() + 30, r.top() + 30, 40, 40);
         p.setBrush(c("color_gray"));
         p.drawRoundedRect(lock, 6, 6);
         for (int i = 0; i < 4; ++i) {
           p.setBrush(i == 3 ? c("color_blue") : c("color_white"));
           // Rows start at 40, 80, 120 and 160 and are 28 high, leaving 12 between them. The last
           // one is the blue one.
           p.drawRect(QRectF(r.left() + 90, r.top() + 40 + i * 40, r.width() - 130, 28));
         }
       }},
      {"icon_avatar_parent",
       [](QPainter& p, const QRectF& r) { avatar(p, r, colorWithHex(0xD6E4FF), c("color_blue"), 0.36); }},
      {"icon_avatar_child",
       [](QPainter& p, const QRectF& r) { avatar(p, r, colorWithHex(0xFFE7BA), c("color_orange"), 0.3); }},
      {"icon_toast_success",
       [](QPainter& p, const QRectF& r) {
         badge(p, r, c("color_green"), {{0.28, 0.52}, {0.44, 0.68}, {0.74, 0.36}});
       }},
      {"icon_toast_neutral", [](QPainter& p, const QRectF& r) { badge(p, r, c("color_gray"), {{0.3, 0.5}, {0.7, 0.5}}); }},
      {"icon_toast_failure",
       [](QPainter& p, const QRectF& r) {
         badge(p, r, c("color_red"), {{0.34, 0.34}, {0.66, 0.66}});
         // The second stroke of the cross. The transparent disc makes badge() skip the ellipse,
         // which would otherwise paint over the first stroke.
         badge(p, r, QColor(0, 0, 0, 0), {{0.66, 0.34}, {0.34, 0.66}});
       }},
      // The permission guides' page: a pale wash brighter towards the top, two soft discs.
      {"img_background",
       [](QPainter& p, const QRectF& r) {
         QLinearGradient g(r.topLeft(), r.bottomLeft());
         g.setColorAt(0, colorWithHex(0xF4F9FF));
         g.setColorAt(1, colorWithHex(0xE3EEFF));
         p.fillRect(r, g);
         p.setPen(Qt::NoPen);
         p.setBrush(colorWithHex(0x1E6FFF, 0.05));
         // Width is used for both sides of the ellipse, so the disc stays round in a picture that
         // is not square. Parts beyond the edge are clipped.
         p.drawEllipse(QRectF(r.left() - r.width() * 0.12, r.bottom() - r.height() * 0.42, r.width() * 0.4, r.width() * 0.4));
         p.drawEllipse(QRectF(r.right() - r.width() * 0.22, r.top() - r.height() * 0.2, r.width() * 0.3, r.width() * 0.3));
       }},
  };
  return table;
}

// The images modules add (registerImage), GUI thread only like every use of this registry.
QHash<QString, Painter>& registered() {
  // Allocated once and not deleted, so the table stays valid even while static objects are
  // destroyed at exit.
  static auto* table = new QHash<QString, Painter>();
  return *table;
}

}  // namespace

QColor AGAssets::color(const QString& name) {
  auto it = colors().find(name);
  if (it != colors().end()) return *it;
  AG_LOG("no colour named %@", name.toStdString());
  return QColor(Qt::magenta);
}

bool AGAssets::hasColor(const QString& name) { return colors().contains(name); }

QPixmap AGAssets::image(const QString& name, QSize size) {
  // Built-in painters are searched first; registerImage() refuses their names, so the two tables
  // do not overlap.
  auto it = painters().find(name);
  if (it == painters().end()) {
    it = registered().find(name);
    if (it == registered().end()) {
      AG_LOG("no image named %@", name.toStdString());
      return {};
    }
  }
  // An empty size, where either side is zero or negative, would give a null pixmap that cannot be
  // painted on.
  if (size.isEmpty()) size = QSize(32, 32);
  QPixmap pixmap(size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  (*it)(p, QRectF(QPointF(0, 0), QSizeF(size)));
  return pixmap;
}

bool AGAssets::hasImage(const QString& name) { return painters().contains(name) || registered().contains(name); }

void AGAssets::registerImage(const QString& name, std::function<void(QPainter&, const QRectF&)> painter) {
  // An empty painter is refused because image() would call it, and calling an empty std::function
  // throws.
  if (!painter || painters().contains(name) || registered().contains(name)) return;
  registered().insert(name, std::move(painter));
}

QPixmap AGAssets::tinted(const QPixmap& image, const QColor& color) {
  if (image.isNull()) return image;
  QPixmap out(image.size());
  // Without the same ratio the copy would not line up: a 64 pixel image of ratio 2 draws as 32
  // units and would fill only a quarter of the result.
  out.setDevicePixelRatio(image.devicePixelRatio());
  out.fill(Qt::transparent);
  QPainter p(&out);
  p.drawPixmap(0, 0, image);
  // SourceIn keeps the alpha already drawn and takes the colour from the fill, so transparent
  // areas stay transparent and soft edges stay soft.
  p.setCompositionMode(QPainter::CompositionMode_SourceIn);
  p.fillRect(out.rect(), color);
  return out;
}

void AGAssets::setTextColor(QWidget* widget, const QColor& textColor) {
  if (!widget) return;
  QPalette p = widget->palette();
  // A label paints with the foreground role that goes with its background: WindowText on a
  // window, Text inside an item view's viewport (whose background role is Base).
  p.setColor(QPalette::WindowText, textColor);
  p.setColor(QPalette::Text, textColor);
  widget->setPalette(p);
}

void AGAssets::applyTextColor(QWidget* widget, const QString& colorName) {
  if (!widget) return;
  // An unknown name still colours the text, in color()'s magenta, and is recorded as given.
  setTextColor(widget, color(colorName));
  recordAsset(widget, "textColor", colorName);
}

void AGAssets::recordAsset(QObject* object, const char* role, const QString& name) {
  // The name becomes a dynamic property, so any QObject can carry it without a declared property.
  // Recording the same role again replaces the earlier name.
  if (object) object->setProperty((QByteArray("ag.") + role).constData(), name);
}

QString AGAssets::recordedAsset(const QObject* object, const char* role) {
  return object ? object->property((QByteArray("ag.") + role).constData()).toString() : QString();
}
