/*
 * Takes a six-digit password, sends it as one unbind request and acts on the answer. The entry
 * view reports its text to pinNumberInputFinished, which clears the fields, checks the digits and
 * starts the request; unbindAnswered then closes the window or shows a toast. passwordRequest_
 * doubles as the busy flag: while it is set, further entries are dropped, and only the answer
 * resets it.
 */
#include "App/ParentalControlMode/Main/AGPCMUnbindPasswordViewController.h"

#include "App/ParentalControlMode/Request/AGPCMErrorText.h"

#include <QPointer>
#include <QTimer>

#include <openssl/crypto.h>

#include "App/ParentalControlMode/Request/AGPCMInfoRequest.h"
#include "frameworks/AGCommon/AGPCMCommonManager.h"
#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"
#include "frameworks/AGCommon/UI/AGToastWindowController.h"
#include "platform/log/Log.h"

namespace {

// Only ASCII digits count. QChar::isDigit would also accept the digits of other scripts, such as
// Arabic-Indic ones.
bool isSixDigits(const QString& text) {
  if (text.size() != 6) return false;
  for (QChar c : text)
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
  return true;
}

}  // namespace

AGPCMUnbindPasswordViewController::AGPCMUnbindPasswordViewController(QWidget* parent) : QWidget(parent) {
  // loadView: 400 by 260 with a white background.
  setObjectName("AGPCMUnbindPasswordViewController");
  resize(kWidth, kHeight);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
  // Comes after the resize, because the subviews are centred on width().
  _loadSubviews();
}

void AGPCMUnbindPasswordViewController::_loadSubviews() {
  titleLabel_ = new QLabel(QStringLiteral("请输入家长密码退出"), this);
  titleLabel_->setObjectName("titleLabel");
  titleLabel_->setFont(agSystemFont(16));
  AGAssets::applyTextColor(titleLabel_, "color_black");
  AGFrame(titleLabel_).sizeToFit().centerX(width() / 2).top(82);
  inputView_ = new AGPINNumberInputView(this);
  inputView_->setObjectName("inputView");
  inputView_->setCount(6);
  inputView_->setTextFieldSize(QSize(35, 45));
  inputView_->setDelegate(this);
  // The top depends on the title's measured bottom edge, so the title must be laid out first.
  AGFrame(inputView_).size(260, 45).centerX(width() / 2).top(agBottom(titleLabel_) + 30);
}

void AGPCMUnbindPasswordViewController::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Once the window is on screen the guardian can type at once.
  QPointer<AGPCMUnbindPasswordViewController> weak(this);
  // A zero timer runs once control is back in the event loop, after the show event has been
  // handled; the weak pointer covers a widget deleted in between.
  QTimer::singleShot(0, this, [weak] {
    if (weak) weak->viewDidAppear();
  });
}

void AGPCMUnbindPasswordViewController::viewDidAppear() {
  if (QLineEdit* first = inputView_->getFirstTextField()) {
    // Keyboard input goes to the active window, so the window is activated before its field takes
    // the focus.
    if (window() != this) window()->activateWindow();
    first->setFocus(Qt::OtherFocusReason);
  }
}

void AGPCMUnbindPasswordViewController::pinNumberInputFinished(AGPINNumberInputView* view, const QString& text) {
  // The digits leave the entry now, whatever becomes of them.
  std::string digits = isSixDigits(text) ? text.toStdString() : std::string();
  // The digits were copied out above, so clearing the entry does not affect the attempt.
  view->clear();
  if (digits.empty() || passwordRequest_) {  // not six digits, or an attempt under way
    // A plain memset on a string about to be destroyed may be optimised away; OPENSSL_cleanse is
    // not.
    OPENSSL_cleanse(digits.data(), digits.size());
    return;
  }
  auto info = AGPCMCommonManager::sharedManager().currentBindInfo();
  passwordRequest_ = AGPCMInfoRequest::masterRequest();
  QPointer<AGPCMUnbindPasswordViewController> weak(this);
  // The string is moved into the call, so digits must not be read after this line.
  passwordRequest_->unbindNatter(info ? info->unionID : std::string(), std::move(digits),
                                 [weak](bool unbound, std::optional<platform::Error> error) {
                                   if (weak) weak->unbindAnswered(unbound, error);
                                 });
}

void AGPCMUnbindPasswordViewController::unbindAnswered(bool unbound, const std::optional<platform::Error>& error) {
  // Reset on success and failure alike; otherwise every later entry would be dropped as if an
  // attempt were under way.
  passwordRequest_.reset();
  // What was typed while the attempt was under way belongs to no attempt: the next one starts empty.
  inputView_->clear();
  // Both conditions must hold: an answer of true that carries an error is handled as a failure.
  if (unbound && !error) {
    if (auto status = AGPCMCommonManager::sharedManager().unbind(); !status)
      AG_LOG("the mode could not be ended here: %@", status.error());
    if (window() != this) window()->close();
    return;
  }
  QWidget* host = window() != this ? window() : nullptr;
  // A host at (500, 300) and 400 wide puts the toast's centre at (700, 340); with no host the
  // frame is empty and the centre is (0, 40).
  QRect frame = host ? host->geometry() : QRect(0, 0, 0, 0);
  auto* toast = new AGToastWindowController(host);
  if (!host) toast->setParent(this);
  toast->setTips(tipsForError(error.value_or(platform::Error())));
  toast->setType(AGToastWindowController::Failure);
  // 40 below the window's top edge, centred on its width.
  toast->setWindowCenterPositon(QPoint(frame.x() + frame.width() / 2, frame.y() + 40));
  toast->showWindow();
}

// Domain and code must both match, since the same code in another domain means something else. A
// failure without an error arrives here as a default-constructed one.
QString AGPCMUnbindPasswordViewController::tipsForError(const platform::Error& error) {
  if (error.domain == kAGPCMInfoRequestErrorDomain && error.code == kAGPCMInfoRequestRetCodeError)
    return QStringLiteral("解绑密码错误，请重试");
  return QStringLiteral("解绑失败：%1，请稍后再试").arg(QString::fromStdString(AGPCMErrorReason(error)));
}
