// The tools page: six clickable fields. Four open the sibling product's tool windows (hardware,
// network speed, login items, uninstaller), each created once, re-centred on the main window and
// brought to the front on every click, and dropped when it reports its closing; two open the
// sibling product's web pages. Each click first reports its usage event (1013 to 1018).
//
// The two addresses are settings: kAGSiblingProductSite, and its "/lab/" page.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QObject>
#include <QPoint>
#include <QWidget>

#include <memory>

#include "frameworks/AGCommon/UI/ClickableLabel.h"
#include "frameworks/JXUICommon/JXBaseWindowController.h"
#include "frameworks/Pommel/PommelToolWindows.h"

inline constexpr const char* kAGSiblingProductSite = "https://pommel.veltrano.com";

class AGToolViewController : public QObject, public JXWindowDelegate {
  Q_OBJECT
 public:
  explicit AGToolViewController(QWidget* parent = nullptr);
  ~AGToolViewController() override;

  QWidget* view() const { return view_; }
  ClickableLabel* hardwareTextField() const { return hardware_; }
  ClickableLabel* netSpeedTextField() const { return netSpeed_; }
  ClickableLabel* loginItemTextField() const { return loginItem_; }
  ClickableLabel* appUninstallTextField() const { return appUninstall_; }
  ClickableLabel* appMarketTextField() const { return appMarket_; }
  ClickableLabel* deepCleanTextField() const { return deepClean_; }

  PommelHardwareWindowController* hardWareWindowController() const { return hardware_window_.get(); }
  VXNetWndController* netSpeedWindowcontroller() const { return netSpeed_window_.get(); }
  YdUninstallWindowController* uninstallWindowController() const { return uninstall_window_.get(); }
  VXLoginItemManageWindowController* loginItemWindowController() const { return loginItem_window_.get(); }

  void hardWareButtonOnClick();
  void netSpeedButtonOnClick();
  void loginItemButtonOnClick();
  void appUninstallButtonOnClick();
  void appMarketButtonOnClick();
  void cleanButtonOnClick();

  QPoint getCenterPoint() const;
  void windowWillDismiss(const QString& className) override;

 private:
  template <class T>
  void open(std::unique_ptr<T>& controller);
  QWidget* view_;
  ClickableLabel *hardware_, *netSpeed_, *loginItem_, *appUninstall_, *appMarket_, *deepClean_;
  std::unique_ptr<PommelHardwareWindowController> hardware_window_;
  std::unique_ptr<VXNetWndController> netSpeed_window_;
  std::unique_ptr<YdUninstallWindowController> uninstall_window_;
  std::unique_ptr<VXLoginItemManageWindowController> loginItem_window_;
};
