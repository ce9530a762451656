// The unbind-code window's content: the QR-code page of the mini program's unbind page
// ("pages/setting/unBind/unBind") titled "退出青少年守护需要爸爸妈妈扫码关闭". While it exists the
// monitor polls the binding (704 YES without a completion when it loads, 704 NO when it goes), and
// its window closes as soon as the mode is no longer enabled (the distributed
// kAGPCMEnableStatusDidUpdateNotification), as when the guardian unbinds by scanning.
//
// When the back end says the guardian set an unbind password (4845), the link button
// "使用家长密码进行验证 >" (style 100, 12, "color_blue", centred 20 above the bottom) opens the password
// window in a tips window of its own and closes this one. A failed or negative answer adds nothing.
//
// Thread-safety: GUI thread only.
#pragma once

#include <memory>

#include "App/ParentalControlMode/Guide/AGPCMQRCodeViewController.h"
#include "platform/notify/NotificationCenter.h"

class AGButton;
class AGPCMInfoRequest;

class AGPCMUnbindCodeViewController : public AGPCMQRCodeViewController {
  Q_OBJECT
 public:
  static constexpr const char* kUnbindPage = "pages/setting/unBind/unBind";

  explicit AGPCMUnbindCodeViewController(QWidget* parent = nullptr);
  ~AGPCMUnbindCodeViewController() override;

  AGButton* passwordButton() const { return passwordButton_; }
  std::shared_ptr<AGPCMInfoRequest> passwordExistRequest() const { return passwordExistRequest_; }

  void _checkPasswordExisted();
  void _loadPasswordButton();
  void _didClickPasswordButton();
  void _PCMBindInfoEnableStatusDidChange();

 private:
  AGButton* passwordButton_ = nullptr;
  std::shared_ptr<AGPCMInfoRequest> passwordExistRequest_;
  platform::notify::ObserverToken enableObserver_ = 0;
};
