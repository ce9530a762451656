// The main window's content: the navigation strip (antivirus and tools) and the page area, the
// Full Disk Access check at load, and the link-test actions.
//
// The antivirus page is made with the view, the tools page on its first selection; both live as
// long as the view and one is shown. Selecting the tools item reports usage event 1012.
// The Full Disk Access check runs once the main window is on screen (its platform window exposed),
// on the main queue right after. Without the access an alert asks for it (cancel quits); "前往授权"
// opens the guide of the
// running system: from 11.4 a tips window with the shared framework's guide (closing it without the
// access quits), before 11.4 the older guide window (cancel quits). Each is made once.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

#include "App/AntiVirus/AGAntiVirusViewController.h"
#include "App/AntiVirus/AGMainTabDelegate.h"
#include "App/Main/AGNavView.h"
#include "App/Main/AGToolViewController.h"
#include "App/Support/AGLifetime.h"
#include "frameworks/AGCommon/UI/AGCommonTipsWindowController.h"
#include "frameworks/AGCommon/UI/AGWebWindowController.h"
#include "frameworks/JXUICommon/JXBaseWindowController.h"
#include "frameworks/JXUICommon/VXAlertViewController.h"
#include "frameworks/JXUICommon/VXPermissionGuideWndController.h"

class AGMainViewController : public QObject,
                             public AGNavViewDelegate,
                             public JXWindowDelegate,
                             public AGMainTabDelegate,
                             public AGWebWindowControllerDelegate {
  Q_OBJECT
 public:
  static constexpr int kNavWidth = 160;

  // terminate: what ends the application (asked when the access is refused).
  AGMainViewController(QWidget* parent, std::function<void()> terminate);
  ~AGMainViewController() override;

  QWidget* view() const { return view_; }
  QWidget* navContentView() const { return navContentView_; }
  QWidget* controllerContentView() const { return controllerContentView_; }
  AGNavView* antivirusNavView() const { return antivirusNavView_; }
  AGNavView* toolNavView() const { return toolNavView_; }
  AGAntiVirusViewController* virusViewController() const { return virusViewController_.get(); }
  // Made on first read.
  AGToolViewController* toolViewController();
  bool hasToolViewController() const { return toolViewController_ != nullptr; }
  QObject* selectedViewController() const { return selectedViewController_; }
  AGNavView* selectedNavView() const { return selectedNavView_; }
  VXAlertViewController* alertViewController() const { return alertViewController_.get(); }
  VXPermissionGuideWndController* permissionGuideWndController() const { return permissionGuideWndController_.get(); }
  AGCommonTipsWindowController* fullDiskPermissionWndController() const { return fullDiskPermissionWndController_.get(); }
  // Made on first read; nothing else reads it.
  AGWebWindowController* joinTeamWindowController();

  void selectNav(uint64_t navType) override;
  void switchTab() override { selectNav(AGNavView::kAntivirus); }
  void bringWindowToTop() override;
  QPoint getCenterPoint() const;
  bool hasFullDiskPermission() const;
  bool checkFullDiskAuthorizationStatus();
  void openFullDiskPermissionGuideWindow();
  void showJoinTeamWindowIfNeed() {}
  // Whether the Full Disk Access check at load has run (it waits for the window to be on screen).
  bool fullDiskAccessChecked() const { return fullDiskAccessChecked_; }
  void windowWillDismiss(const QString& className) override;
  void webWindowWillClose(AGWebWindowController* controller) override;

  // Link tests without a caller in the windows.
  void btn1Click();
  void btn2Click();
  void btn3Click();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void scheduleFullDiskAccessCheck();
  void fullDiskAccessCheck();
  void viewDidLoad();
  void initView();
  void openFullDiskPermissionGuideWindow_macOS11();
  void openFullDiskPermissionGuideWindow_macOS10();
  QWidget* mainWindow() const;
  void showPage(QObject* page, QWidget* pageView, AGNavView* item);

  std::function<void()> terminate_;
  QWidget* view_;
  QWidget* navContentView_;
  QWidget* controllerContentView_;
  AGNavView* antivirusNavView_;
  AGNavView* toolNavView_;
  std::unique_ptr<AGAntiVirusViewController> virusViewController_;
  std::unique_ptr<AGToolViewController> toolViewController_;
  QObject* selectedViewController_ = nullptr;
  AGNavView* selectedNavView_ = nullptr;
  std::unique_ptr<VXAlertViewController> alertViewController_;
  std::unique_ptr<VXPermissionGuideWndController> permissionGuideWndController_;
  std::unique_ptr<AGCommonTipsWindowController> fullDiskPermissionWndController_;
  std::unique_ptr<AGWebWindowController> joinTeamWindowController_;
  QPointer<QWidget> watchedWindow_;
  bool fullDiskAccessCheckScheduled_ = false;
  bool fullDiskAccessChecked_ = false;
  AGLifetime lifetime_;
};
