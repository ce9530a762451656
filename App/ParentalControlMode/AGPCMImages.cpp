/*
 * Draws the parental-control pages' pictures with QPainter, each as a function of a painter and a
 * target rectangle, which AGPCMRegisterImages gives to AGAssets under a name. Shapes are placed by
 * fractions of the rectangle through at and part, so a picture follows the size it is asked for,
 * and thin lines have a least width so that they stay visible when it is small. The helpers leave
 * their pen, brush and font set on the shared painter, so code that draws after one must set its
 * own. Later shapes cover earlier ones, which makes the order of the calls part of each picture.
 */
#include "App/ParentalControlMode/AGPCMImages.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGColor.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"

namespace {

// Built during static initialisation: a picture drawn from another file's static initialiser could
// find these colours not yet made.
const QColor kBlue = colorWithHex(0x1E6FFF);
const QColor kPaleBlue = colorWithHex(0xE6F0FF);
const QColor kGray = colorWithHex(0x8A8F99);
const QColor kLine = colorWithHex(0xD9DDE4);

// A point at fractions of a rectangle.
QPointF at(const QRectF& r, double fx, double fy) { return {r.left() + r.width() * fx, r.top() + r.height() * fy}; }
// Horizontal fractions are of the width and vertical ones of the height, so equal fractions give a
// square only inside a square. For r of 200 by 100 at the origin, part(r, 0.06, 0.06, 0.88, 0.88)
// is 176 by 88 at (12, 6).
QRectF part(const QRectF& r, double fx, double fy, double fw, double fh) {
  return {r.left() + r.width() * fx, r.top() + r.height() * fy, r.width() * fw, r.height() * fh};
}

// The radius is an absolute length, not a fraction, so callers derive it from their rectangle; 0
// gives square corners. The default border is an invalid QColor, which means no outline.
void fillRound(QPainter& p, const QRectF& r, double radius, const QColor& fill, const QColor& border = QColor()) {
  p.setPen(border.isValid() ? QPen(border, 1) : QPen(Qt::NoPen));
  p.setBrush(fill);
  p.drawRoundedRect(r, radius, radius);
}

void text(QPainter& p, const QRectF& r, const QString& s, double pixelSize, const QColor& color,
          int flags = Qt::AlignCenter, int weight = QFont::Normal) {
  // Rounded to a whole size and kept at 1 or more: in a tiny picture 0.4 would round to 0, which
  // is no usable font size.
  p.setFont(agSystemFont(std::max(1, int(std::lround(pixelSize))), weight));
  p.setPen(color);
  p.drawText(r, flags, s);
}

// In a box of 100 by 100 the stroke runs from (20, 52) down to (42, 74) and up to (80, 30). The
// width is absolute, so callers scale it and set its lower bound.
void check(QPainter& p, const QRectF& r, const QColor& color, double width) {
  QPen pen(color, width);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  p.drawPolyline(QPolygonF({at(r, 0.2, 0.52), at(r, 0.42, 0.74), at(r, 0.8, 0.3)}));
}

void padlock(QPainter& p, const QRectF& r, const QColor& color) {
  QPen pen(color, std::max(1.5, r.width() * 0.12));
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock, so this is
  // the upper half of the ellipse. Its box runs from 0.04 to 0.64 of the height, so the half ends
  // at 0.34, where the two straight legs take over; they reach 0.46, just under the body that is
  // drawn last from 0.44.
  p.drawArc(part(r, 0.22, 0.04, 0.56, 0.6), 0, 180 * 16);
  p.drawLine(at(r, 0.22, 0.34), at(r, 0.22, 0.46));
  p.drawLine(at(r, 0.78, 0.34), at(r, 0.78, 0.46));
  fillRound(p, part(r, 0.08, 0.44, 0.84, 0.54), r.width() * 0.1, color);
}

// A white dialog card with a soft shadow on the picture's grey backdrop; the card's rectangle.
QRectF card(QPainter& p, const QRectF& picture, const QRectF& r) {
  // Fills the whole picture, so the card has to come before anything else that is to be seen.
  p.fillRect(picture, colorWithHex(0xF5F7FA));
  // The shadow is the card's own shape moved down by 2% of its height, in black at alpha 18 of
  // 255. Drawn first, it shows only where the card does not cover it.
  fillRound(p, r.translated(0, r.height() * 0.02), r.width() * 0.05, QColor(0, 0, 0, 18));
  fillRound(p, r, r.width() * 0.05, Qt::white, kLine);
  return r;
}

// A settings panel: a card with a title band.
QRectF panel(QPainter& p, const QRectF& picture, const QString& title) {
  // The returned rectangle is the whole card, title band included, so callers must start their
  // content below 0.14 of its height.
  QRectF c = card(p, picture, part(picture, 0.06, 0.06, 0.88, 0.88));
  fillRound(p, part(c, 0, 0, 1, 0.14), 0, colorWithHex(0xEEF1F5));
  text(p, part(c, 0, 0, 1, 0.14), title, c.height() * 0.075, colorWithHex(0x1F1F1F));
  return c;
}

// The orange ring round what the user is to click.
void ring(QPainter& p, const QRectF& r, double width) {
  // The outline is a circle only when r is square; both callers pass a square.
  p.setPen(QPen(colorWithHex(0xFF8A00), std::max(1.5, width)));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(r);
}

// A button of a dialog; the one to click is blue and ringed.
void button(QPainter& p, const QRectF& r, const QString& title, bool primary) {
  fillRound(p, r, r.height() * 0.25, primary ? kBlue : colorWithHex(0xF0F1F4), primary ? QColor() : kLine);
  // The title fits the button (a Chinese character is about one font size wide).
  double size = std::min(r.height() * 0.5, r.width() * 0.84 / std::max<qsizetype>(1, title.size()));
  // The size is the smaller of half the height and an equal share of 84% of the width: nine
  // characters in a button of 90 by 40 get min(20, 8.4) = 8.4, which text rounds to 8. An empty
  // title counts as one character, which avoids a division by zero.
  text(p, r, title, size, primary ? Qt::white : colorWithHex(0x1F1F1F));
  if (primary) {
    p.setPen(QPen(colorWithHex(0xFF8A00), std::max(1.5, r.height() * 0.08)));
    p.setBrush(Qt::NoBrush);
    // The ring lies outside the button by 22% of its height, 8.8 for a height of 40, so a primary
    // button needs that much free room on every side.
    double m = r.height() * 0.22;
    p.drawRoundedRect(r.adjusted(-m, -m, m, m), r.height() * 0.4, r.height() * 0.4);
  }
}

// The bars and the gaps between them share one height, which makes count * 2 - 1 strips: two bars
// in a height of 30 are 10 high, at 0 and 20. The last bar is 60% long, like the end of a
// paragraph, and so is a single one. A count of 0 draws nothing.
void bars(QPainter& p, const QRectF& r, int count) {
  double h = r.height() / (count * 2 - 1);
  for (int i = 0; i < count; ++i)
    fillRound(p, QRectF(r.left(), r.top() + i * 2 * h, r.width() * (i == count - 1 ? 0.6 : 1.0), h), h / 2,
              colorWithHex(0xE8EBF0));
}

void child(QPainter& p, const QRectF& r) {
  p.setPen(Qt::NoPen);
  p.setBrush(colorWithHex(0xFFB648));
  p.drawEllipse(part(r, 0.32, 0.08, 0.36, 0.36));
  // Only the upper half of this ellipse is drawn, as shoulders: its box runs from 0.5 to 1.3 of
  // the height, but the half ends at 0.9, inside r.
  p.drawPie(part(r, 0.14, 0.5, 0.72, 0.8), 0, 180 * 16);
}

void guidePicture(QPainter& p, const QRectF& r) {
  p.setPen(Qt::NoPen);
  p.setBrush(kPaleBlue);
  p.drawEllipse(part(r, 0.08, 0.1, 0.84, 0.84));
  // The umbrella over the computer.
  QPainterPath canopy;
  QRectF arc = part(r, 0.14, 0.12, 0.72, 0.5);
  canopy.moveTo(arc.left(), arc.center().y());
  // A negative sweep is clockwise: from the left end over the top to the right end, where the
  // scallops begin.
  canopy.arcTo(arc, 180, -180);
  // Goes from right to left because the path now stands at the right end. Each half ellipse starts
  // at its right end and sweeps through its bottom to its left end, where the next begins; in the
  // other order arcTo would add straight lines across the canopy.
  for (int i = 3; i >= 0; --i) {
    QRectF scallop(arc.left() + arc.width() * i / 4.0, arc.center().y() - arc.height() * 0.06, arc.width() / 4.0,
                   arc.height() * 0.12);
    canopy.arcTo(scallop, 0, -180);
  }
  canopy.closeSubpath();
  QLinearGradient g(arc.topLeft(), arc.bottomRight());
  g.setColorAt(0, colorWithHex(0x5B95FF));
  g.setColorAt(1, kBlue);
  p.fillPath(canopy, g);
  QPen handle(colorWithHex(0x1553C7), std::max(2.0, r.width() * 0.018));
  handle.setCapStyle(Qt::RoundCap);
  p.setPen(handle);
  p.drawLine(at(r, 0.5, 0.12), at(r, 0.5, 0.06));
  // The computer with the child on its screen.
  QRectF screen = part(r, 0.27, 0.42, 0.46, 0.3);
  fillRound(p, screen, r.width() * 0.02, colorWithHex(0x2B3A55));
  // Inset by the same length on all four sides, taken from the picture's width, so the screen's
  // frame is evenly thick.
  fillRound(p, screen.adjusted(r.width() * 0.015, r.width() * 0.015, -r.width() * 0.015, -r.width() * 0.015),
            r.width() * 0.01, colorWithHex(0xD6E6FF));
  child(p, part(r, 0.4, 0.47, 0.2, 0.22));
  QPainterPath base;
  base.moveTo(at(r, 0.22, 0.74));
  base.lineTo(at(r, 0.78, 0.74));
  base.lineTo(at(r, 0.84, 0.79));
  base.lineTo(at(r, 0.16, 0.79));
  base.closeSubpath();
  p.fillPath(base, colorWithHex(0x2B3A55));
  // A heart and two sparks.
  p.setPen(Qt::NoPen);
  p.setBrush(colorWithHex(0xFF6B81));
  QRectF h = part(r, 0.76, 0.28, 0.08, 0.08);
  QPainterPath heart;
  // Starts at the bottom tip, climbs the left side to the notch at a quarter of the height and
  // comes down the right side. The control points lie outside the box to round the lobes, and the
  // two curves mirror each other, so a change to one needs its counterpart in the other.
  heart.moveTo(h.center().x(), h.bottom());
  heart.cubicTo(h.left() - h.width() * 0.3, h.center().y(), h.left() + h.width() * 0.1, h.top() - h.height() * 0.3,
                h.center().x(), h.top() + h.height() * 0.25);
  heart.cubicTo(h.right() - h.width() * 0.1, h.top() - h.height() * 0.3, h.right() + h.width() * 0.3, h.center().y(),
                h.center().x(), h.bottom());
  p.drawPath(heart);
  p.setBrush(colorWithHex(0xFFC53D));
  p.drawEllipse(part(r, 0.16, 0.3, 0.035, 0.035));
  p.drawEllipse(part(r, 0.85, 0.62, 0.03, 0.03));
}

void tileDisc(QPainter& p, const QRectF& r) {
  p.setPen(Qt::NoPen);
  p.setBrush(kPaleBlue);
  p.drawEllipse(part(r, 0.06, 0.06, 0.88, 0.88));
}

void usagePicture(QPainter& p, const QRectF& r) {
  tileDisc(p, r);
  QRectF face = part(r, 0.22, 0.22, 0.56, 0.56);
  p.setPen(QPen(kBlue, std::max(2.0, r.width() * 0.05)));
  p.setBrush(Qt::white);
  p.drawEllipse(face);
  QPen hand(kBlue, std::max(2.0, r.width() * 0.045));
  hand.setCapStyle(Qt::RoundCap);
  p.setPen(hand);
  // Both hands start at the centre: one points straight up, the other right and slightly down,
  // about four o'clock.
  p.drawLine(face.center(), at(face, 0.5, 0.22));
  p.drawLine(face.center(), at(face, 0.72, 0.6));
}

void softwarePicture(QPainter& p, const QRectF& r) {
  tileDisc(p, r);
  const QColor shades[] = {kBlue, colorWithHex(0x5B95FF), colorWithHex(0x15B86A), colorWithHex(0xFFB648)};
  // i % 2 is the column and i / 2 the row, so i = 3 lands at (0.52, 0.52). Steps of 0.26 with
  // squares of 0.21 leave gaps of 0.05.
  for (int i = 0; i < 4; ++i)
    fillRound(p, part(r, 0.26 + (i % 2) * 0.26, 0.26 + (i / 2) * 0.26, 0.21, 0.21), r.width() * 0.04, shades[i]);
}

void devicePicture(QPainter& p, const QRectF& r) {
  tileDisc(p, r);
  QRectF screen = part(r, 0.2, 0.26, 0.6, 0.4);
  fillRound(p, screen, r.width() * 0.04, kBlue);
  // The stand begins at 0.66, where the screen ends (0.26 + 0.4), and the foot at 0.73 overlaps
  // its end at 0.74, so the three shapes join without a seam.
  fillRound(p, part(r, 0.44, 0.66, 0.12, 0.08), 0, kBlue);
  fillRound(p, part(r, 0.32, 0.73, 0.36, 0.05), r.width() * 0.02, kBlue);
  QPen power(Qt::white, std::max(2.0, r.width() * 0.04));
  power.setCapStyle(Qt::RoundCap);
  p.setPen(power);
  p.setBrush(Qt::NoBrush);
  QRectF ring = part(screen, 0.36, 0.22, 0.28, 0.6);
  // Makes the box square about its centre, with the height as its side, so that the arc is
  // circular: in a picture of 100 by 100 the box of 16.8 by 24 becomes 24 by 24. This local hides
  // the function ring here.
  ring = QRectF(ring.center().x() - ring.height() / 2, ring.top(), ring.height(), ring.height());
  p.drawArc(ring, 120 * 16, -240 * 16);
  p.drawLine(QPointF(ring.center().x(), ring.top() - ring.height() * 0.1), ring.center());
}

void smallLogo(QPainter& p, const QRectF& r) {
  QPainterPath shield;
  shield.moveTo(at(r, 0.5, 0.04));
  shield.lineTo(at(r, 0.9, 0.18));
  // The two curves mirror each other about the middle (0.9 with 0.1, 0.72 with 0.28), so both must
  // change together to keep the shield even.
  shield.cubicTo(at(r, 0.9, 0.62), at(r, 0.72, 0.84), at(r, 0.5, 0.98));
  shield.cubicTo(at(r, 0.28, 0.84), at(r, 0.1, 0.62), at(r, 0.1, 0.18));
  shield.closeSubpath();
  p.fillPath(shield, kBlue);
  check(p, part(r, 0.22, 0.18, 0.56, 0.6), Qt::white, std::max(1.2, r.width() * 0.1));
}

void successPicture(QPainter& p, const QRectF& r) {
  p.setPen(Qt::NoPen);
  p.setBrush(kPaleBlue);
  p.drawEllipse(part(r, 0.06, 0.06, 0.88, 0.88));
  QRectF disc = part(r, 0.24, 0.24, 0.52, 0.52);
  QLinearGradient g(disc.topLeft(), disc.bottomRight());
  g.setColorAt(0, colorWithHex(0x5B95FF));
  g.setColorAt(1, kBlue);
  p.setBrush(g);
  p.drawEllipse(disc);
  check(p, part(disc, 0.12, 0.1, 0.76, 0.8), Qt::white, std::max(3.0, r.width() * 0.04));
  // x, y and s are fractions of the picture, with s used for both width and height, so the dots
  // are round only in a square picture.
  const struct {
    double x, y, s;
    uint32_t c;
  } confetti[] = {{0.16, 0.22, 0.04, 0xFFC53D}, {0.8, 0.18, 0.035, 0xFF6B81}, {0.86, 0.7, 0.04, 0x15B86A},
                  {0.12, 0.74, 0.03, 0x5B95FF}, {0.5, 0.1, 0.028, 0x15B86A}};
  p.setPen(Qt::NoPen);
  for (auto& c : confetti) {
    p.setBrush(colorWithHex(c.c));
    p.drawEllipse(part(r, c.x, c.y, c.s, c.s));
  }
}

// The step pictures show the system's dialogs as simple drawings with the button to click ringed.
void lockPicture(QPainter& p, const QRectF& r) {
  QRectF c = card(p, r, part(r, 0.08, 0.08, 0.84, 0.84));
  padlock(p, part(c, 0.08, 0.1, 0.12, 0.2), kGray);
  text(p, part(c, 0.26, 0.08, 0.7, 0.16), QStringLiteral("系统扩展已被阻止"), c.height() * 0.085, colorWithHex(0x1F1F1F),
       Qt::AlignLeft | Qt::AlignVCenter, QFont::Bold);
  bars(p, part(c, 0.26, 0.3, 0.66, 0.2), 2);
  button(p, part(c, 0.07, 0.66, 0.2, 0.18), QStringLiteral("好"), false);
  // The gap from 0.27 to 0.33 of the card's width holds the ring: in a picture of 200 by 150 it is
  // about 10 wide and the ring takes about 5.
  button(p, part(c, 0.33, 0.66, 0.61, 0.18), QStringLiteral("打开安全性偏好设置"), true);
}

void safetyPicture(QPainter& p, const QRectF& r) {
  QRectF c = panel(p, r, QStringLiteral("安全性与隐私"));
  text(p, part(c, 0.08, 0.22, 0.84, 0.2), QStringLiteral("来自“AGMonitor”的系统软件已被阻止载入"), c.height() * 0.065,
       colorWithHex(0x1F1F1F), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap);
  button(p, part(c, 0.64, 0.46, 0.26, 0.14), QStringLiteral("允许"), true);
  p.setPen(QPen(kLine, 1));
  p.drawLine(at(c, 0, 0.74), at(c, 1, 0.74));
  QRectF lock = part(c, 0.06, 0.79, 0.09, 0.14);
  padlock(p, lock, kBlue);
  // The radius of the ring, from the lock's height: a lock 20 high gets 15, which clears its top
  // and bottom by 5.
  double reach = lock.height() * 0.75;
  ring(p, QRectF(lock.center() - QPointF(reach, reach), QSizeF(2 * reach, 2 * reach)), c.height() * 0.012);
  text(p, part(c, 0.24, 0.78, 0.72, 0.16), QStringLiteral("点按锁按钮以进行更改"), c.height() * 0.06, kGray,
       Qt::AlignLeft | Qt::AlignVCenter);
}

void networkFilterPicture(QPainter& p, const QRectF& r) {
  QRectF c = card(p, r, part(r, 0.12, 0.08, 0.76, 0.84));
  smallLogo(p, part(c, 0.4, 0.06, 0.2, 0.2));
  text(p, part(c, 0.06, 0.28, 0.88, 0.26), QStringLiteral("“AGMonitor”想要过滤网络内容"), c.height() * 0.08,
       colorWithHex(0x1F1F1F), Qt::AlignCenter | Qt::TextWordWrap, QFont::Bold);
  button(p, part(c, 0.08, 0.68, 0.38, 0.16), QStringLiteral("不允许"), false);
  button(p, part(c, 0.54, 0.68, 0.38, 0.16), QStringLiteral("允许"), true);
}

void automationPicture(QPainter& p, const QRectF& r) {
  QRectF c = panel(p, r, QStringLiteral("自动化"));
  // The application's row is the one to tick; the other applications are shown as blank rows.
  for (int i = 0; i < 3; ++i) {
    // The rows start at 0.2, 0.45 and 0.7 of the card; the last ends at 0.9, and the first stays
    // clear of the title band, which ends at 0.14.
    QRectF row = part(c, 0.06, 0.2 + i * 0.25, 0.88, 0.2);
    bool app = i == 0;
    if (app) fillRound(p, row, row.height() * 0.2, colorWithHex(0xE6F0FF));
    QRectF box(row.left() + row.height() * (app ? 0.25 : 0.9), row.top() + row.height() * 0.25, row.height() * 0.5,
               row.height() * 0.5);
    // The first and last boxes are blue and the middle one white. The check below is white on
    // every row, so it vanishes in the middle box, which then reads as not ticked.
    fillRound(p, box, box.width() * 0.2, app || i == 2 ? kBlue : Qt::white, kLine);
    check(p, box, Qt::white, std::max(1.2, box.width() * 0.14));
    QRectF label(box.right() + row.height() * 0.3, row.top(), row.width() * 0.6, row.height());
    if (app) {
      text(p, label, QStringLiteral("Aegiron"), row.height() * 0.46, colorWithHex(0x1F1F1F), Qt::AlignLeft | Qt::AlignVCenter,
           QFont::Bold);
      // The ring's box is 0.5 + 2 * 0.12 = 0.74 row heights wide, just over the tick box's
      // diagonal of about 0.71, so the circle clears its corners.
      double m = row.height() * 0.12;
      ring(p, box.adjusted(-m, -m, m, m), row.height() * 0.06);
    } else {
      bars(p, QRectF(label.left(), row.top() + row.height() * 0.38, label.width() * 0.7, row.height() * 0.24), 1);
    }
  }
}

void background(QPainter& p, const QRectF& r) {
  QLinearGradient g(r.topLeft(), r.bottomRight());
  g.setColorAt(0, colorWithHex(0xF2F7FF));
  g.setColorAt(1, Qt::white);
  p.fillRect(r, g);
  p.setPen(Qt::NoPen);
  p.setBrush(colorWithHex(0x1E6FFF, 0.04));
  // Both discs take width and height from the page's width, so they stay round on an oblong page.
  // They reach past its edges: on 880 by 540 this one spans 616 to 985.6 across and starts 105.6
  // above the top.
  p.drawEllipse(QRectF(r.right() - r.width() * 0.3, r.top() - r.width() * 0.12, r.width() * 0.42, r.width() * 0.42));
  p.drawEllipse(QRectF(r.left() - r.width() * 0.1, r.bottom() - r.height() * 0.36, r.width() * 0.26, r.width() * 0.26));
}

}  // namespace

void AGPCMRegisterImages() {
  // The initialiser of a function's static runs once, so later calls register nothing again.
  static const bool registered = [] {
    AGAssets::registerImage("bg_main", background);
    AGAssets::registerImage("icon_pcm_guide", guidePicture);
    AGAssets::registerImage("icon_pcm_guide_usage", usagePicture);
    AGAssets::registerImage("icon_pcm_guide_software", softwarePicture);
    AGAssets::registerImage("icon_pcm_guide_device", devicePicture);
    AGAssets::registerImage("icon_small_logo", smallLogo);
    // Wrapped in a lambda because check also takes a colour and a width, which an image function
    // has no parameters for.
    AGAssets::registerImage("icon_check_white",
                            [](QPainter& p, const QRectF& r) { check(p, r, Qt::white, std::max(1.5, r.width() * 0.16)); });
    AGAssets::registerImage("icon_pcm_permission_success", successPicture);
    AGAssets::registerImage("icon_pcm_guide_lock", lockPicture);
    AGAssets::registerImage("icon_pcm_guide_safety", safetyPicture);
    AGAssets::registerImage("icon_pcm_guide_network_filter", networkFilterPicture);
    AGAssets::registerImage("icon_pcm_guide_automantic", automationPicture);
    return true;
  }();
  (void)registered;
}
