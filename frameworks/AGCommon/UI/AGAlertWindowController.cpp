/*
 * Builds a fixed-size confirmation window with an icon, a wrapped title and two buttons, and
 * reports the user's choice to a delegate. A click tells the delegate first and then calls
 * close(); the base class turns the resulting close event into windowWillClose(), which passes it
 * on as alertWindowWillClose(). The widgets are children of the base's window, so they live and
 * die with it.
 */
#include "frameworks/AGCommon/UI/AGAlertWindowController.h"

#include <QApplication>
#include <QPainter>
#include <QScreen>

#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGButton.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"

namespace {

constexpr int kWidth = 400;
constexpr int kHeight = 180;

QPixmap alertIcon(int type) {
  QPixmap pm(32, 32);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  // Type 1 gives a blue disc with "?"; every other value falls back to the orange disc with "!".
  p.setBrush(type == 1 ? AGAssets::color("color_blue") : AGAssets::color("color_orange"));
  p.drawEllipse(QRectF(1, 1, 30, 30));
  p.setPen(Qt::white);
  QFont f = agSystemFont(20, QFont::Bold);
  p.setFont(f);
  p.drawText(QRectF(0, 0, 32, 32), Qt::AlignCenter, type == 1 ? "?" : "!");
  return pm;
}

}  // namespace

AGAlertWindowController::AGAlertWindowController(QWidget* parentWindow)
    : AGBaseWindowController("AGAlertWindow", QSize(kWidth, kHeight), parentWindow) {
  QWidget* w = window();
  w->setAutoFillBackground(true);
  icon_ = new QLabel(w);
  icon_->setObjectName("alertIcon");
  AGFrame(icon_).size(32, 32).left(24).top(28);
  titleLabel_ = new QLabel(w);
  titleLabel_->setObjectName("alertTitle");
  titleLabel_->setWordWrap(true);
  titleLabel_->setFont(agSystemFont(14));
  titleLabel_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  AGFrame(titleLabel_).left(70).top(30).size(kWidth - 70 - 24, 80);
  negative_ = new AGButton(1, w);
  negative_->setObjectName("negativeButton");
  positive_ = new AGButton(0, w);
  positive_->setObjectName("positiveButton");
  AGFrame(positive_).size(90, 32).right(kWidth - 24).bottom(kHeight - 20);
  // Keeps a 12 pixel gap: the positive button spans 286 to 376, so the negative one ends at 400 -
  // 24 - 90 - 12 = 274.
  AGFrame(negative_).size(90, 32).right(kWidth - 24 - 90 - 12).bottom(kHeight - 20);
  setAlertType(0);
  QObject::connect(negative_, &QPushButton::clicked, this, [this] {
    // The delegate may destroy this controller inside the call; the guarded pointer then turns
    // null and close() is skipped. If the delegate closed the window itself, close() finds it
    // hidden and does nothing.
    QPointer<AGAlertWindowController> self(this);
    if (alertDelegate_) alertDelegate_->negativeButtonOnClickInWindow(this);
    if (self) close();
  });
  QObject::connect(positive_, &QPushButton::clicked, this, [this] {
    QPointer<AGAlertWindowController> self(this);
    if (alertDelegate_) alertDelegate_->positiveButtonOnClickInWindow(this);
    if (self) close();
  });
}

void AGAlertWindowController::setAlertTitle(const QString& title) { titleLabel_->setText(title); }

void AGAlertWindowController::setAlertType(int type) {
  alertType_ = type;
  icon_->setPixmap(alertIcon(type));
}

void AGAlertWindowController::setPositionType(int type) { positionType_ = type; }
void AGAlertWindowController::setCenterPoint(QPoint point) { center_ = point; }
void AGAlertWindowController::setNegativeButtonTitle(const QString& title) { negative_->setText(title); }
void AGAlertWindowController::setPositiveButtonTitle(const QString& title) { positive_->setText(title); }

void AGAlertWindowController::place() {
  QPoint c = center_;
  // With no screen attached the centre falls back to (0, 0). Position type 2 uses center_ as it
  // stands, so setCenterPoint() has to come before showAlert().
  if (positionType_ != 2) c = QApplication::primaryScreen() ? QApplication::primaryScreen()->geometry().center() : QPoint();
  setWindowCenterPositon(c);
}

void AGAlertWindowController::showAlert() {
  place();
  showWindow();
}

void AGAlertWindowController::windowWillClose() {
  if (alertDelegate_) alertDelegate_->alertWindowWillClose(this);
}
