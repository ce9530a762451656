/*
 * Leads the user from the introduction page through the agreement check and the QR window to the
 * permission guide. The step between the last two waits for an answer that arrives on another
 * thread, so it is moved to the main queue and dropped if this page has ended by then.
 * QRCodeViewController_ and presenter_ hold what pollingAnswered needs to tell whether the answer
 * still matters.
 */
#include "App/ParentalControlMode/Guide/AGPCMGuideViewController.h"

#include <algorithm>

#include "App/ParentalControlMode/AGPCMImages.h"
#include "App/ParentalControlMode/AGPCMWindowController.h"
#include "App/ParentalControlMode/Guide/AGPCMGuideView.h"
#include "App/ParentalControlMode/Guide/AGPCMPermissionViewController.h"
#include "App/ParentalControlMode/Guide/AGPCMQRCodeViewController.h"
#include "App/ParentalControlMode/Manager/AGPCMMainManager.h"
#include "frameworks/AGCommon/AGReport.h"
#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGCommonTipsWindowController.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"
#include "frameworks/AGCommon/UI/AGToastWindowController.h"
#include "frameworks/AGCommon/UI/AGWindowStyle.h"
#include "platform/app/OSVersion.h"
#include "platform/dispatch/Queue.h"
#include "platform/log/Log.h"

AGPCMGuideViewController::AGPCMGuideViewController(QWidget* parent) : QWidget(parent) {
  AGPCMRegisterImages();
  // loadView: 880 by 540.
  setObjectName("AGPCMGuideViewController");
  resize(kWidth, kHeight);
  // viewDidLoad: the background, the page, usage event 3004.
  backgroundImageView_ = new QLabel(this);
  backgroundImageView_->setObjectName("backgroundImageView");
  backgroundImageView_->setScaledContents(true);
  backgroundImageView_->setPixmap(AGAssets::image("bg_main", size()));
  AGAssets::recordAsset(backgroundImageView_, "image", "bg_main");
  backgroundImageView_->setGeometry(rect());
  // Made after the background so that it lies above it, as Qt stacks later siblings on top. Both
  // get their geometry only here.
  guideView_ = new AGPCMGuideView(this);
  guideView_->setGeometry(rect());
  guideView_->setDidClickEnableButton([this](bool agreed) { enableButtonClicked(agreed); });
  AGReport::reportButtonClick(3004);
}

AGPCMGuideViewController::~AGPCMGuideViewController() {
  // Ended first, so that an answer still waiting in the main queue finds its guard false and does
  // not touch the page.
  lifetime_.end();
  if (permissionWindow_) permissionWindow_->setDelegate(nullptr);
  permissionWindow_.reset();
  // Sent whether or not polling was ever started, and with an empty completion, so no new block
  // refers to this page.
  AGPCMMainManager::sharedManager().enableQRCodePolling(false, {});
}

std::vector<QWidget*> AGPCMGuideViewController::presentedViewControllers() const { return presenter_.presented(); }

// An unticked box ends the click with the toast. The QR window and the polling start only from the
// ticked branch.
void AGPCMGuideViewController::enableButtonClicked(bool agreed) {
  if (!agreed) {
    showAgreementTips();
    AGReport::reportButtonClick(3002);
    return;
  }
  _showQRCodeViewController();
  AGReport::reportButtonClick(3003);
}

void AGPCMGuideViewController::showAgreementTips() {
  QWidget* pcmWindow = window();
  auto* toast = new AGToastWindowController(pcmWindow);
  toast->setTips(QStringLiteral("请先同意《使用协议》，《隐私保护指引》和《儿童隐私保护声明》"));
  toast->setType(AGToastWindowController::Plain);
  toast->setWindowCenterPositon(agWindowCenter(pcmWindow));
  toast->showWindow();
}

void AGPCMGuideViewController::_showQRCodeViewController() {
  // A code window the user closed is let go now; one still open gives way to the new one.
  if (QRCodeViewController_) presenter_.dismiss(QRCodeViewController_);
  auto* qr = new AGPCMQRCodeViewController(QString::fromUtf8(kBindPage), QStringLiteral("请家长使用Natter扫码开启功能"));
  QRCodeViewController_ = qr;
  // Presented before it is centred: _centralizedViewController returns without effect while the
  // controller has no window other than itself.
  presentViewControllerAsModalWindow(qr);
  _centralizedViewController(qr, QSize(AGPCMQRCodeViewController::kSize, AGPCMQRCodeViewController::kSize));
  // The guard travels with the answer and is tested inside the main queue's block, on the thread
  // where the page is used and destroyed. A test on the connection's thread could pass just before
  // the page goes.
  auto alive = lifetime_.guard();
  AGPCMMainManager::sharedManager().enableQRCodePolling(true, [this, alive](bool bound) {
    // Delivered on the daemon connection's thread.
    platform::dispatch::Queue::main().async([this, alive, bound] {
      if (alive) pollingAnswered(bound);
    });
  });
}

// A false answer needs only the QR window to exist, while a true one also needs it to be presented
// still. The pointer is cleared after the dismissal, so a second true answer does not open a
// second guide.
void AGPCMGuideViewController::pollingAnswered(bool bound) {
  if (!bound) {
    if (QRCodeViewController_) QRCodeViewController_->showOvertimeErrorAndClose();
    return;
  }
  if (!presenter_.isPresented(QRCodeViewController_)) return;
  dismissViewController(QRCodeViewController_);
  QRCodeViewController_ = nullptr;
  // Kept as the last call, because this page may be replaced as the window's content inside it and
  // must not be used afterwards.
  _showPermissionViewController();
}

void AGPCMGuideViewController::_showPermissionViewController() {
  auto* permission = new AGPCMPermissionViewController();
  if (platform::app::isOSVersionAtLeast(11, 0)) {
    // The parental-control window shows the guide in this page's place (this page goes with it).
    if (AGPCMWindowController* pcmWindow = AGPCMWindowController::windowControllerOf(this)) {
      pcmWindow->setContentViewController(permission);
      return;
    }
    AG_LOG("the page is in no parental-control window: the permission guide gets a window of its own");
  }
  // Reached on systems before 11.0, and also on later ones when no parental-control window was
  // found.
  permission->setModalWindow(true);
  if (permissionWindow_) {
    // An earlier guide window loses its delegate before it is destroyed, so that it cannot call
    // back while it goes.
    permissionWindow_->setDelegate(nullptr);
    permissionWindow_.reset();
  }
  permissionWindow_ = std::make_unique<AGCommonTipsWindowController>(permission, window());
  permissionWindow_->showWindow();
  // Centred after the tips window exists, since the size and place are given to that window and
  // not to the controller.
  _centralizedViewController(permission, permission->size());
}

void AGPCMGuideViewController::_centralizedViewController(QWidget* controller, QSize size) {
  if (!controller) return;
  QWidget* w = controller->window();
  if (w == controller) return;  // its view has no window
  QPoint centre = agWindowCenter(window());
  w->setFixedSize(size);
  // The corner is the centre less half the size: for 350 by 350 around (1000, 600) it is (825,
  // 425).
  w->setGeometry(QRect(centre - QPoint(size.width() / 2, size.height() / 2), size));
  agSetMovable(w, false);
}

void AGPCMGuideViewController::presentViewControllerAsModalWindow(QWidget* controller) { presenter_.present(controller); }

void AGPCMGuideViewController::dismissViewController(QWidget* controller) { presenter_.dismiss(controller); }
