#include "App/ParentalControlMode/Main/AGPCMUnbindCodeViewController.h"

#include "App/ParentalControlMode/Manager/AGPCMMainManager.h"
#include "frameworks/AGCommon/AGPCMCommonManager.h"
#include "platform/log/Log.h"
#include "platform/notify/DistributedNotificationCenter.h"

AGPCMUnbindCodeViewController::AGPCMUnbindCodeViewController(QWidget* parent)
    : AGPCMQRCodeViewController(QString::fromUtf8(kUnbindPage), QStringLiteral("退出青少年守护需要爸爸妈妈扫码关闭"), parent) {
  setObjectName("AGPCMUnbindCodeViewController");
  auto observer = platform::notify::DistributedNotificationCenter::defaultCenter().addObserver(
      kAGPCMEnableStatusDidUpdateNotification,
      [this](const platform::notify::DistributedNotification&) { _PCMBindInfoEnableStatusDidChange(); });
  if (observer) enableObserver_ = observer.value();
  else AG_LOG("the unbind code cannot follow the mode's state: %@", observer.error());
  // viewDidLoad, after the code's own: the monitor watches for the guardian's unbinding.
  AGPCMMainManager::sharedManager().enableQRCodePolling(true, {});
}

AGPCMUnbindCodeViewController::~AGPCMUnbindCodeViewController() {
  if (enableObserver_) platform::notify::DistributedNotificationCenter::defaultCenter().removeObserver(enableObserver_);
  AGPCMMainManager::sharedManager().enableQRCodePolling(false, {});
}

void AGPCMUnbindCodeViewController::_PCMBindInfoEnableStatusDidChange() {
  if (AGPCMCommonManager::sharedManager().isEnabled()) return;
  if (window() != this) window()->close();
}
