// The introduction page of the parental-control window and the binding that starts from it.
//
// "扫码开启" with the agreement box not ticked shows the plain toast
// "请先同意《使用协议》，《隐私保护指引》和《儿童隐私保护声明》" centred on the parental-control window,
// above it (usage event 3002). Ticked, it opens the QR window (_showQRCodeViewController, usage event
// 3003): the code of the bind page "page-bind/bind/index" titled "请家长使用Natter扫码开启功能", presented
// as a modal window of this page, 350 by 350, centred on the page's window and not movable; then it
// asks the monitor to poll the binding (704 YES, AGPCMMainManager).
//
// The monitor's answer (moved to the main queue): NO (the guardian did not bind in time) shows the
// time-out toast in the QR window and closes it 2.0 s later; YES, only while the QR window is still
// presented by this page, dismisses it and shows the permission guide (_showPermissionViewController):
// on systems from 11.0 on it becomes the content of the parental-control window in this page's
// place; on earlier ones it has a tips window of its own (isModalWindow), in front and centred on
// the parental-control window, with this page staying behind it. A YES after the user closed the QR
// window changes nothing.
//
// The page reports usage event 3004 when it is made; when it goes it switches the monitor's bind
// polling off (704 NO without a completion).
//
// Thread-safety: GUI thread only.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QSize>
#include <QWidget>

#include <memory>
#include <vector>

#include "App/ParentalControlMode/AGPCMModalPresenter.h"
#include "App/ParentalControlMode/Guide/AGPCMQRCodeViewController.h"
#include "App/Support/AGLifetime.h"
#include "frameworks/AGCommon/UI/AGBaseWindowController.h"

class AGCommonTipsWindowController;
class AGPCMGuideView;

class AGPCMGuideViewController : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 880, kHeight = 540;
  static constexpr const char* kBindPage = "page-bind/bind/index";

  explicit AGPCMGuideViewController(QWidget* parent = nullptr);
  ~AGPCMGuideViewController() override;

  QLabel* backgroundImageView() const { return backgroundImageView_; }
  AGPCMGuideView* guideView() const { return guideView_; }
  AGPCMQRCodeViewController* QRCodeViewController() const { return QRCodeViewController_; }
  // The controllers this page presents in modal windows that are open.
  std::vector<QWidget*> presentedViewControllers() const;
  // The permission guide's own window on systems before 11.0, once it was shown.
  AGCommonTipsWindowController* permissionWindowController() const { return permissionWindow_.get(); }

  void _showQRCodeViewController();
  void _showPermissionViewController();
  // Gives the window of controller's view the size, centred on this page's window, not movable.
  void _centralizedViewController(QWidget* controller, QSize size);

  // A controller's view in a window of its own, modal to this page's window (the page owns it).
  void presentViewControllerAsModalWindow(QWidget* controller);
  void dismissViewController(QWidget* controller);

 private:
  void enableButtonClicked(bool agreed);
  void pollingAnswered(bool bound);
  void showAgreementTips();

  QLabel* backgroundImageView_ = nullptr;
  AGPCMGuideView* guideView_ = nullptr;
  QPointer<AGPCMQRCodeViewController> QRCodeViewController_;
  AGPCMModalPresenter presenter_{this};
  std::unique_ptr<AGCommonTipsWindowController> permissionWindow_;
  AGLifetime lifetime_;
};
