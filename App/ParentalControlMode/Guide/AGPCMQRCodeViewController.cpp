/*
 * Shows a title over a QR code that is either handed in or fetched once. Both public constructors
 * build on the private one, store their source and then call viewDidLoad, which picks the path by
 * whether a local image is set. Either image ends in showImage, while a failed fetch ends in a
 * toast. The window is styled only when the view is shown.
 */
#include "App/ParentalControlMode/Guide/AGPCMQRCodeViewController.h"

#include "App/ParentalControlMode/Request/AGPCMErrorText.h"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>

#include "App/ParentalControlMode/Request/AGPCMInfoRequest.h"
#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"
#include "frameworks/AGCommon/UI/AGProgressIndicator.h"
#include "frameworks/AGCommon/UI/AGToastWindowController.h"
#include "frameworks/AGCommon/UI/AGWindowStyle.h"
#include "platform/dispatch/Queue.h"
#include "platform/log/Log.h"

namespace {

// Falls back to the primary screen, and to the point (0, 0) when there is no screen at all.
QPoint screenCentre(const QWidget* w) {
  QScreen* screen = w && w->screen() ? w->screen() : QGuiApplication::primaryScreen();
  return screen ? screen->geometry().center() : QPoint();
}

}  // namespace

AGPCMQRCodeViewController::AGPCMQRCodeViewController(const QString& title, QWidget* parent)
    : QWidget(parent), QRCodeTitle_(title) {
  // loadView: a white view of 350 by 350.
  setObjectName("AGPCMQRCodeViewController");
  resize(kSize, kSize);
  // Without this a child widget does not paint its palette's window colour, and the white would
  // not show.
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
}

AGPCMQRCodeViewController::AGPCMQRCodeViewController(const QString& pageDesintation, const QString& title,
                                                     QWidget* parent)
    : AGPCMQRCodeViewController(title, parent) {
  // Has to be stored before viewDidLoad, which sends the request with it.
  pageDesintation_ = pageDesintation;
  viewDidLoad();
}

AGPCMQRCodeViewController::AGPCMQRCodeViewController(const QImage& localQRCodeImage, const QString& title,
                                                     QWidget* parent)
    : AGPCMQRCodeViewController(title, parent) {
  // A null image counts as none: viewDidLoad would then start a request instead.
  localQRCodeImage_ = localQRCodeImage;
  viewDidLoad();
}

AGPCMQRCodeViewController::~AGPCMQRCodeViewController() = default;

void AGPCMQRCodeViewController::viewDidLoad() {
  _loadSubviews();
  if (!localQRCodeImage_.isNull()) showImage(localQRCodeImage_);
  else _requestQRCode();
}

void AGPCMQRCodeViewController::_loadSubviews() {
  titleLabel_ = new QLabel(QRCodeTitle_, this);
  titleLabel_->setObjectName("titleLabel");
  titleLabel_->setFont(agSystemFont(14));
  titleLabel_->setAlignment(Qt::AlignCenter);
  AGAssets::applyTextColor(titleLabel_, "color_black");
  AGFrame(titleLabel_).sizeToFit().maxWidth(width()).centerX(width() / 2).top(50);

  imageView_ = new QLabel(this);
  imageView_->setObjectName("imageView");
  // The label scales a code of any size to its 170 by 170 square.
  imageView_->setScaledContents(true);
  // In the 350 high view the code's bottom is at 350 - 68 = 282 and its top at 112.
  AGFrame(imageView_).size(170, 170).centerX(width() / 2).bottom(height() - 68);

  progressIndicator_ = new AGProgressIndicator(this);
  progressIndicator_->setObjectName("progressIndicator");
  // Reads the code's frame, so it must follow the placing of imageView_.
  AGFrame(progressIndicator_).size(32, 32).centerX(agCenterX(imageView_)).centerY(agCenterY(imageView_));
  progressIndicator_->hide();
}

void AGPCMQRCodeViewController::showImage(const QImage& image) {
  // Kept at its original size for QRCodeImage(); only the label's display is scaled.
  shownImage_ = image;
  imageView_->setPixmap(QPixmap::fromImage(image));
  imageView_->show();
  progressIndicator_->hide();
  progressIndicator_->stopAnimation();
}

void AGPCMQRCodeViewController::_requestQRCode() {
  imageView_->hide();
  progressIndicator_->show();
  progressIndicator_->startAnimation();
  QRCodeRequest_ = AGPCMInfoRequest::masterRequest();
  // Turns null when the view is destroyed, so a late answer is dropped instead of reaching a dead
  // object.
  QPointer<AGPCMQRCodeViewController> weak(this);
  QRCodeRequest_->generateQRCodeForPageDestination(
      pageDesintation_.toStdString(), [weak](std::optional<QImage> image, std::optional<platform::Error> error) {
        if (!weak) return;
        // An image that comes together with an error is treated as a failure.
        if (image && !image->isNull() && !error) {
          weak->showImage(*image);
          return;
        }
        // An answer with neither a usable image nor an error still needs something to log and
        // show, so a default error stands in.
        platform::Error e = error ? *error : platform::Error();
        // Named after the request it answers.
        platform::log::logLine(__LINE__, "_requestQRCode", "QRCode gen error: %@", e);
        weak->_showErrorTips(QStringLiteral("二维码获取失败：%1，请稍后再试").arg(QString::fromStdString(AGPCMErrorReason(e))));
      });
}

// Runs on each show event, so the window is styled again if the view is shown again.
void AGPCMQRCodeViewController::showEvent(QShowEvent* event) {
  viewWillAppear();
  QWidget::showEvent(event);
}

void AGPCMQRCodeViewController::viewWillAppear() { _loadWindow(); }

void AGPCMQRCodeViewController::_loadWindow() {
  QWidget* host = window();
  if (host == this) return;  // not in a window of its own
  agSetTitlebarAppearsTransparent(host, true);
  agSetMovableByWindowBackground(host, true);
  agSetTitleVisible(host, false);
  agSetWindowStyleMask(host, kAGWindowTitled | kAGWindowClosable | kAGWindowFullSizeContentView);
}

void AGPCMQRCodeViewController::showOvertimeErrorAndClose() {
  _showErrorTips(QStringLiteral("绑定Natter超时，请重试"));
  // The user may close the window within the delay and the view may be gone by then. The window is
  // looked up when the timer fires, so it is the one holding the view at that moment.
  QPointer<AGPCMQRCodeViewController> weak(this);
  platform::dispatch::Queue::main().after(platform::clock::seconds(kCloseDelaySeconds), [weak] {
    if (weak) weak->window()->close();
  });
}

void AGPCMQRCodeViewController::_showErrorTips(const QString& text) {
  // Above this view's window while it is shown, else on its own.
  QWidget* above = window()->isVisible() ? window() : nullptr;
  auto* toast = new AGToastWindowController(above);
  // With no visible window to sit above, the toast is owned by this view and goes away with it.
  if (!above) toast->setParent(this);
  toast->setTips(text);
  toast->setType(AGToastWindowController::Failure);
  toast->setWindowCenterPositon(screenCentre(this));
  toast->showWindow();
}
