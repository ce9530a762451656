/*
 * Builds a frameless alert of fixed width with a title, a description and two buttons. A click on
 * a button runs the action set for it, then closes the window if the controller still exists.
 * Texts and actions are set before showing; the alert then blocks its parent's window, or the
 * whole application when it has no parent.
 */
#include "frameworks/JXUICommon/VXAlertViewController.h"

#include <QFrame>

#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGButton.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"

namespace {
constexpr int kWidth = 380;
}

VXAlertViewController::VXAlertViewController(int windowHeight, QWidget* parentWindow)
    : JXBaseWindowController("VXAlertViewController", QSize(kWidth, std::max(windowHeight, 100)), parentWindow),
      parent_(parentWindow) {
  QWidget* w = window();
  w->setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  w->setAutoFillBackground(true);
  // Read once: the edge, the description and the buttons are placed from this height and do not
  // follow a later resize.
  int h = w->height();
  // Without the window manager's frame the alert has an edge of its own, so that it stands apart
  // from the white window under it.
  auto* edge = new QFrame(w);
  edge->setObjectName("alertEdge");
  edge->setFrameStyle(QFrame::Box | QFrame::Plain);
  edge->setLineWidth(1);
  QPalette edgePalette = edge->palette();
  edgePalette.setColor(QPalette::WindowText, AGAssets::color("color_gray"));
  edge->setPalette(edgePalette);
  // The edge spans the whole window and must not take the mouse events meant for it.
  edge->setAttribute(Qt::WA_TransparentForMouseEvents);
  edge->setGeometry(0, 0, kWidth, h);
  edge->lower();
  title_ = new QLabel(w);
  title_->setObjectName("alertTitle");
  title_->setFont(agSystemFont(14, QFont::Medium));
  title_->setWordWrap(true);
  AGFrame(title_).left(20).top(18).size(kWidth - 40, 22);
  description_ = new QLabel(w);
  description_->setObjectName("alertDescription");
  description_->setFont(agSystemFont(12));
  description_->setWordWrap(true);
  AGAssets::applyTextColor(description_, "color_gray");
  description_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Down to the buttons: a longer description wraps into a second line there.
  AGFrame(description_).left(20).top(agBottom(title_) + 8).size(kWidth - 40, std::max(20, h - 16 - 30 - 4 - (agBottom(title_) + 8)));
  cancel_ = new AGButton(1, w);
  cancel_->setObjectName("cancelButton");
  ok_ = new AGButton(0, w);
  ok_->setObjectName("okButton");
  // Placed before cancel_, whose position is measured from this button's left edge: with a width
  // of 380, OK runs from 276 to 360 and Cancel ends at 264.
  AGFrame(ok_).size(84, 30).right(kWidth - 20).bottom(h - 16);
  AGFrame(cancel_).size(84, 30).right(agLeft(ok_) - 12).bottom(h - 16);
  QObject::connect(cancel_, &QPushButton::clicked, this, [this] {
    // The action may delete this controller; self is then null and close is skipped. The action
    // runs from a copy, so it survives the member being replaced or destroyed meanwhile.
    QPointer<VXAlertViewController> self(this);
    if (auto a = cancelAction_) a();
    if (self) close();
  });
  QObject::connect(ok_, &QPushButton::clicked, this, [this] {
    QPointer<VXAlertViewController> self(this);
    if (auto a = okAction_) a();
    if (self) close();
  });
}

void VXAlertViewController::setTitle(const QString& title) { title_->setText(title); }
void VXAlertViewController::setDescription(const QString& description) { description_->setText(description); }

void VXAlertViewController::setCancelButton(const QString& title, std::function<void()> action) {
  cancel_->setText(title);
  cancelAction_ = std::move(action);
}

void VXAlertViewController::setOkButton(const QString& title, std::function<void()> action) {
  ok_->setText(title);
  okAction_ = std::move(action);
}

void VXAlertViewController::showAsModal() {
  // Centres on the top-level window, so the parent may be a widget nested inside it.
  if (parent_) setWindowCenterPositon(agWindowCenter(parent_->window()));
  showModal(parent_ ? Qt::WindowModal : Qt::ApplicationModal);
}
