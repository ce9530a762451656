// The header bar: the team user's item and the parental-control item, laid out by display
// options (bit 1 the user item, bit 2 the parental-control item), their popovers, the join-team web
// window and the parental-control window, brought up to date on load and on the distributed
// notifications "UpdateUserInfoViewNotify", "DeleteDeviceNotify" and the parental-control state's
// kAGPCMBindInfoDidUpdateNotification.
//
// The controller's view is a plain view of kWidth by the items' height; its window is the main
// window the controller centres its windows on. Usage events go to AGReport (3021 every time the
// parental-control item is laid out visible, 3001 for the tip's button).
//
// Thread-safety: GUI thread only (the observers run on the main queue).
#pragma once

#include <QObject>
#include <QPoint>
#include <QWidget>

#include <memory>
#include <vector>

#include "App/Header/AGBaseHeaderView.h"
#include "App/ParentalControlMode/AGPCMWindowController.h"
#include "App/Support/AGLifetime.h"
#include "frameworks/AGCommon/UI/AGPopover.h"

// The user details popover's edge over the white page (a grey a little darker than color_border).
inline const QColor kAGPopoverEdgeColor(0xC4, 0xC8, 0xD0);
#include "frameworks/AGCommon/UI/AGWebWindowController.h"
#include "platform/notify/NotificationCenter.h"

class AGMainHeaderViewController : public QObject, public AGWebWindowControllerDelegate, public AGBaseWindowDelegate {
  Q_OBJECT
 public:
  static constexpr int kWidth = 400;
  static constexpr uint64_t kShowUser = 1, kShowPCM = 2;

  explicit AGMainHeaderViewController(QWidget* parent = nullptr);
  ~AGMainHeaderViewController() override;

  QWidget* view() const { return view_; }
  AGSMBHeaderView* smbHeaderView() const { return smbHeaderView_; }
  AGPCMHeaderView* pcmHeaderView() const { return pcmHeaderView_; }
  AGPopover* smbUserInfoPopover() const { return smbUserInfoPopover_.get(); }
  AGPopover* pcmTipPopover() const { return pcmTipPopover_.get(); }
  AGWebWindowController* joinTeamWebController() const { return joinTeamWebController_.get(); }
  AGPCMWindowController* PCMWindowController() const { return PCMWindowController_.get(); }
  uint64_t displayOptions() const { return displayOptions_; }

  void update();
  void setDisplayOptions(uint64_t options);
  void showSMBUserInfoPopover();
  void showPCMTipPopover();
  void showJoinTeamWebController();
  void openPCM();
  void closeWindowIfNeeded(AGBaseWindowController* controller);

  void webWindowWillClose(AGWebWindowController* controller) override;
  void windowWillClose(AGBaseWindowController* controller) override;

 private:
  void viewDidLoad();
  void registerObservers();
  QWidget* mainWindow() const;
  QPoint getCenterPoint() const;

  QWidget* view_;
  AGSMBHeaderView* smbHeaderView_ = nullptr;
  AGPCMHeaderView* pcmHeaderView_ = nullptr;
  std::unique_ptr<AGPopover> smbUserInfoPopover_;
  std::unique_ptr<AGPopover> pcmTipPopover_;
  std::unique_ptr<AGWebWindowController> joinTeamWebController_;
  std::unique_ptr<AGPCMWindowController> PCMWindowController_;
  uint64_t displayOptions_ = 0;
  std::vector<platform::notify::ObserverToken> observers_;
  AGLifetime lifetime_;
};
