/*
 * Shows the code page for ending the mode and ties three things to the lifetime of one widget: an
 * observer of the mode's state, the polling of the binding, and one question about a password. The
 * constructor starts all three, and the destructor removes the observer and ends the polling. The
 * question's answer may add the button that leads to the password window. Both that button and a
 * change to the disabled state end by closing the surrounding window.
 */
#include "App/ParentalControlMode/Main/AGPCMUnbindCodeViewController.h"

#include <QPointer>

#include "App/ParentalControlMode/Main/AGPCMUnbindPasswordViewController.h"
#include "App/ParentalControlMode/Manager/AGPCMMainManager.h"
#include "App/ParentalControlMode/Request/AGPCMInfoRequest.h"
#include "frameworks/AGCommon/AGPCMCommonManager.h"
#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGButton.h"
#include "frameworks/AGCommon/UI/AGCommonTipsWindowController.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"
#include "platform/log/Log.h"
#include "platform/notify/DistributedNotificationCenter.h"

AGPCMUnbindCodeViewController::AGPCMUnbindCodeViewController(QWidget* parent)
    : AGPCMQRCodeViewController(QString::fromUtf8(kUnbindPage), QStringLiteral("退出青少年守护需要爸爸妈妈扫码关闭"), parent) {
  setObjectName("AGPCMUnbindCodeViewController");
  // The handler captures a bare this, so the observer must not outlive the widget; the destructor
  // relies on the token kept in enableObserver_ to remove it.
  auto observer = platform::notify::DistributedNotificationCenter::defaultCenter().addObserver(
      kAGPCMEnableStatusDidUpdateNotification,
      [this](const platform::notify::DistributedNotification&) { _PCMBindInfoEnableStatusDidChange(); });
  if (observer) enableObserver_ = observer.value();
  else AG_LOG("the unbind code cannot follow the mode's state: %@", observer.error());
  // viewDidLoad, after the code's own: the password's existence, and the monitor watches for the
  // guardian's unbinding.
  _checkPasswordExisted();
  // The empty completion means that nothing here waits for the answer; it also replaces any
  // polling completion still stored in the manager.
  AGPCMMainManager::sharedManager().enableQRCodePolling(true, {});
}

AGPCMUnbindCodeViewController::~AGPCMUnbindCodeViewController() {
  // A token of 0 means that registration failed, so there is nothing to remove.
  if (enableObserver_) platform::notify::DistributedNotificationCenter::defaultCenter().removeObserver(enableObserver_);
  AGPCMMainManager::sharedManager().enableQRCodePolling(false, {});
}

void AGPCMUnbindCodeViewController::_checkPasswordExisted() {
  auto info = AGPCMCommonManager::sharedManager().currentBindInfo();
  passwordExistRequest_ = AGPCMInfoRequest::masterRequest();
  QPointer<AGPCMUnbindCodeViewController> weak(this);
  // Without a binding the question is still sent, with an empty unionID.
  passwordExistRequest_->checkNatterUnbindPasswordExist(info ? info->unionID : std::string(),
                                                        [weak](bool exists, std::optional<platform::Error> error) {
                                                          // The answer can come after the page has gone; the
                                                          // weak pointer is then null and no member is
                                                          // touched.
                                                          if (!weak) return;
                                                          weak->passwordExistRequest_.reset();
                                                          if (exists && !error) weak->_loadPasswordButton();
                                                        });
}

void AGPCMUnbindCodeViewController::_loadPasswordButton() {
  // The check keeps a second call from stacking another button on the first.
  if (passwordButton_) return;
  passwordButton_ = AGButton::buttonWithStyle(100, this);
  passwordButton_->setObjectName("passwordButton");
  passwordButton_->setText(QStringLiteral("使用家长密码进行验证 >"));
  passwordButton_->setFont(agSystemFont(12));
  passwordButton_->setTitleColor(AGAssets::color("color_blue"), AGButton::Normal);
  AGAssets::recordAsset(passwordButton_, "title", "color_blue");
  // The button is measured here, so its text and font must already be set, and its place follows
  // the page's size at this moment.
  AGFrame(passwordButton_).sizeToFit().centerX(width() / 2).bottom(height() - 20);
  connect(passwordButton_, &QPushButton::clicked, this, [this] { _didClickPasswordButton(); });
  passwordButton_->show();
}

void AGPCMUnbindCodeViewController::_didClickPasswordButton() {
  auto* tips = new AGCommonTipsWindowController(new AGPCMUnbindPasswordViewController());
  tips->setReleasedWhenClosed(true);
  // The centre is read while this page's window is still open, so the new window appears where the
  // old one stood.
  tips->setWindowCenterPositon(agWindowCenter(window() != this ? window() : nullptr));
  tips->showWindow();
  if (window() != this) window()->close();
}

void AGPCMUnbindCodeViewController::_PCMBindInfoEnableStatusDidChange() {
  // The notification is only a prompt to look: the state is read from the manager, and a change
  // that leaves the mode enabled keeps the window open.
  if (AGPCMCommonManager::sharedManager().isEnabled()) return;
  if (window() != this) window()->close();
}
