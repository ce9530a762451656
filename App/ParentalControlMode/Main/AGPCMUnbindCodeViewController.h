// The unbind-code window's content: the QR-code page of the mini program's unbind page
// ("pages/setting/unBind/unBind") titled "退出青少年守护需要爸爸妈妈扫码关闭". While it exists the
// monitor polls the binding (704 YES without a completion when it loads, 704 NO when it goes), and
// the window closes as soon as the mode is no longer enabled (the distributed
// kAGPCMEnableStatusDidUpdateNotification), as when the guardian unbinds by scanning.
//
// Thread-safety: GUI thread only.
#pragma once

#include "App/ParentalControlMode/Guide/AGPCMQRCodeViewController.h"
#include "platform/notify/NotificationCenter.h"

class AGPCMUnbindCodeViewController : public AGPCMQRCodeViewController {
  Q_OBJECT
 public:
  static constexpr const char* kUnbindPage = "pages/setting/unBind/unBind";

  explicit AGPCMUnbindCodeViewController(QWidget* parent = nullptr);
  ~AGPCMUnbindCodeViewController() override;

  void _PCMBindInfoEnableStatusDidChange();

 private:
  platform::notify::ObserverToken enableObserver_ = 0;
};
