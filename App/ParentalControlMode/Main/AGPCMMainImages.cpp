/*
 * Draws the page's pictures with QPainter instead of loading them from image files. Each painter
 * gets a rectangle and places its shapes by fractions of it, so one function serves different
 * sizes. The painters set the pen and brush they need and do not restore them.
 * AGPCMRegisterMainImages ties them to asset names, with small lambdas supplying the colours where
 * several names share one shape.
 */
#include "App/ParentalControlMode/Main/AGPCMMainImages.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGColor.h"

namespace {

// fx and fy are the offset and fw and fh the size, as fractions of r. For a 24 by 24 rectangle,
// 0.1, 0.1, 0.8, 0.8 gives a 19.2 square starting at 2.4.
QRectF inset(const QRectF& r, double fx, double fy, double fw, double fh) {
  return {r.left() + r.width() * fx, r.top() + r.height() * fy, r.width() * fw, r.height() * fh};
}

void cardBackground(QPainter& p, const QRectF& r, uint32_t top, uint32_t bottom) {
  // Both ends share the left edge, so the colour changes only from top to bottom.
  QLinearGradient g(r.topLeft(), r.bottomLeft());
  g.setColorAt(0, colorWithHex(top));
  g.setColorAt(1, colorWithHex(bottom));
  p.setPen(Qt::NoPen);
  p.setBrush(g);
  // The corner radius is a fixed 10 and does not grow with the card.
  p.drawRoundedRect(r, 10, 10);
}

void clock(QPainter& p, const QRectF& r, const QColor& color) {
  QRectF face = inset(r, 0.1, 0.1, 0.8, 0.8);
  // The line scales with the picture but never gets thinner than 1.5: 24 wide gives 2.16, while 15
  // wide would give 1.35 and gets 1.5.
  p.setPen(QPen(color, std::max(1.5, r.width() * 0.09)));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(face);
  // The two hands, one up and one to the right, each cover a quarter of the face from its centre.
  p.drawLine(face.center(), QPointF(face.center().x(), face.top() + face.height() * 0.25));
  p.drawLine(face.center(), QPointF(face.left() + face.width() * 0.75, face.center().y()));
}

void shieldIcon(QPainter& p, const QRectF& r, const QColor& color) {
  QPainterPath path;
  path.moveTo(r.center().x(), r.top() + r.height() * 0.08);
  path.lineTo(r.right() - r.width() * 0.14, r.top() + r.height() * 0.24);
  // The right side curves down to the bottom tip, and the next curve mirrors it back up to the
  // left shoulder.
  path.quadTo(r.right() - r.width() * 0.18, r.bottom() - r.height() * 0.2, r.center().x(), r.bottom() - r.height() * 0.06);
  path.quadTo(r.left() + r.width() * 0.18, r.bottom() - r.height() * 0.2, r.left() + r.width() * 0.14, r.top() + r.height() * 0.24);
  path.closeSubpath();
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawPath(path);
}

void eye(QPainter& p, const QRectF& r, const QColor& color) {
  QPainterPath path;
  path.moveTo(r.left() + r.width() * 0.06, r.center().y());
  // The control point pulls the lid without lying on it: with ends at 0.5 of the height and the
  // control at 0.1, the lid peaks at 0.3. The lower lid mirrors this at 0.7.
  path.quadTo(r.center().x(), r.top() + r.height() * 0.1, r.right() - r.width() * 0.06, r.center().y());
  path.quadTo(r.center().x(), r.bottom() - r.height() * 0.1, r.left() + r.width() * 0.06, r.center().y());
  p.setPen(QPen(color, std::max(1.5, r.width() * 0.08)));
  p.setBrush(Qt::NoBrush);
  p.drawPath(path);
  // The brush is set only now, so that the lids stay an outline and just the pupil is filled.
  p.setBrush(color);
  p.drawEllipse(r.center(), r.width() * 0.12, r.width() * 0.12);
}

void letter(QPainter& p, const QRectF& r) {
  QRectF body = inset(r, 0.08, 0.2, 0.84, 0.6);
  p.setPen(QPen(colorWithHex(0x1E6FFF), std::max(1.2, r.width() * 0.06)));
  p.setBrush(colorWithHex(0xE6F0FF));
  p.drawRoundedRect(body, 2, 2);
  // The envelope's flap: its point lies a tenth of the body's height below the middle. A polyline
  // is not filled, so the body's brush does not matter here.
  p.drawPolyline(QPolygonF({body.topLeft(), QPointF(body.center().x(), body.center().y() + body.height() * 0.1), body.topRight()}));
}

void exitArrow(QPainter& p, const QRectF& r) {
  QPen pen(colorWithHex(0x1F1F1F), std::max(1.2, r.width() * 0.1));
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  // An open line through three points makes a chevron pointing right; the round caps soften its
  // two ends.
  p.drawPolyline(QPolygonF({QPointF(r.left() + r.width() * 0.35, r.top() + r.height() * 0.2),
                            QPointF(r.left() + r.width() * 0.7, r.center().y()),
                            QPointF(r.left() + r.width() * 0.35, r.bottom() - r.height() * 0.2)}));
}

void family(QPainter& p, const QRectF& r) {
  p.setPen(Qt::NoPen);
  p.setBrush(colorWithHex(0x1E6FFF, 0.08));
  p.drawEllipse(inset(r, 0.05, 0.05, 0.9, 0.9));
  struct Person {
    double x, size;
    uint32_t colour;
  } people[] = {{0.3, 0.22, 0x1E6FFF}, {0.55, 0.2, 0x56C8EA}, {0.75, 0.13, 0xFF8A00}};
  for (auto& person : people) {
    double w = r.width() * person.size;
    // All the figures stand on one line at 0.8 of the height. In a 305 square the first has w =
    // 67.1: its head is centred 134.2 above that line, and its body is 104 tall, leaving a gap of
    // 0.1 w below the head.
    QPointF foot(r.left() + r.width() * person.x, r.top() + r.height() * 0.8);
    p.setBrush(colorWithHex(person.colour));
    p.drawEllipse(QPointF(foot.x(), foot.y() - w * 2.0), w * 0.35, w * 0.35);
    p.drawRoundedRect(QRectF(foot.x() - w * 0.45, foot.y() - w * 1.55, w * 0.9, w * 1.55), w * 0.3, w * 0.3);
  }
}

void background(QPainter& p, const QRectF& r) {
  QLinearGradient g(r.topLeft(), r.bottomRight());
  g.setColorAt(0, colorWithHex(0xEAF3FF));
  g.setColorAt(1, colorWithHex(0xFFFFFF));
  p.fillRect(r, g);
}

// A pattern that stands for a code to scan (the real one is the mini program's, shipped with it).
void code(QPainter& p, const QRectF& r) {
  p.fillRect(r, Qt::white);
  const int n = 21;
  // The smaller side decides the cell, so the cells stay square and the pattern starts at the top
  // left.
  double cell = std::min(r.width(), r.height()) / n;
  p.setPen(Qt::NoPen);
  p.setBrush(colorWithHex(0x1F1F1F));
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      // The three 7 by 7 corner blocks: top left, top right and bottom left.
      bool finder = (x < 7 && y < 7) || (x >= n - 7 && y < 7) || (x < 7 && y >= n - 7);
      // Column 14 is a multiple of 7, so x % 7 also gives the position within the right-hand
      // block: cell (16, 3) becomes (2, 3), inside its 3 by 3 core.
      bool on = finder ? (x % 6 == 0 || y % 6 == 0 || (x % 7 >= 2 && x % 7 <= 4 && y % 7 >= 2 && y % 7 <= 4) ||
                          x == n - 1 || y == n - 1 || x == n - 7 || y == n - 7)
                       : ((x * 7 + y * 13 + x * y) % 5 < 2);
      if (finder && !(x < 7 && y < 7) && !(x >= n - 7 && y < 7) && !(x < 7 && y >= n - 7)) on = false;
      if (on) p.drawRect(QRectF(r.left() + x * cell, r.top() + y * cell, cell, cell));
    }
}

}  // namespace

void AGPCMRegisterMainImages() {
  // A function's static is initialised once, so views can call this freely before asking for a
  // picture.
  static const bool registered = [] {
    AGAssets::registerImage("bg_parental_control_mode", background);
    AGAssets::registerImage("img_pcm_family", family);
    AGAssets::registerImage("icon_pcm_letter", letter);
    AGAssets::registerImage("icon_pcm_exit", exitArrow);
    AGAssets::registerImage("bg_time_usaged_normal", [](QPainter& p, const QRectF& r) { cardBackground(p, r, 0xFFFFFF, 0xEEF8FC); });
    AGAssets::registerImage("bg_time_usaged_overtime", [](QPainter& p, const QRectF& r) { cardBackground(p, r, 0xFFFFFF, 0xFDEEEE); });
    AGAssets::registerImage("icon_time_usaged_normal", [](QPainter& p, const QRectF& r) { clock(p, r, colorWithHex(0x56C8EA)); });
    AGAssets::registerImage("icon_time_usaged_overtime", [](QPainter& p, const QRectF& r) { clock(p, r, colorWithHex(0xF04134)); });
    AGAssets::registerImage("bg_url_filter", [](QPainter& p, const QRectF& r) { cardBackground(p, r, 0xFFFFFF, 0xEEF3FF); });
    AGAssets::registerImage("icon_url_filter", [](QPainter& p, const QRectF& r) { shieldIcon(p, r, colorWithHex(0x1E6FFF)); });
    AGAssets::registerImage("bg_rest_remind", [](QPainter& p, const QRectF& r) { cardBackground(p, r, 0xFFFFFF, 0xEEFBF4); });
    AGAssets::registerImage("icon_rest_remind", [](QPainter& p, const QRectF& r) { eye(p, r, colorWithHex(0x15B86A)); });
    AGAssets::registerImage("img_qrcode_family_control", code);
    return true;
  }();
  (void)registered;
}
