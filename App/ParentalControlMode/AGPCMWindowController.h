// The parental-control window: 880 by 540 (titled, closable, miniaturizable, full-size content, a
// transparent title bar with no title text, movable by its background), centred on a screen point.
//
// Its content is chosen by the shared parental-control state (AGPCMCommonManager isEnabled): the
// main page (AGPCMMainViewController) while the mode is on, else the introduction page
// (AGPCMGuideViewController). It is chosen again, as a new controller, every time the permission
// guide finishes (the local notification kAGPCMPermissionViewControllerDidFinishGuideNotification),
// so the page always matches the state of that moment. A page may put another controller in its
// place (setContentViewController): the one it replaces goes once the event loop is back.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QPoint>
#include <QPointer>
#include <QSize>
#include <QWidget>

#include "frameworks/AGCommon/UI/AGBaseWindowController.h"
#include "platform/notify/NotificationCenter.h"

class AGPCMWindowController : public AGBaseWindowController {
  Q_OBJECT
 public:
  static constexpr QSize kSize{880, 540};

  // initWithCenterPosition: builds the window and its content at once, centred on centerPosition.
  explicit AGPCMWindowController(QPoint centerPosition);
  // The same centred on the first screen (its frame's half width and height; 0,0 without a screen).
  AGPCMWindowController();
  ~AGPCMWindowController() override;

  QPoint centerPosition() const { return centerPosition_; }
  QWidget* contentViewController() const { return content_; }
  void setContentViewController(QWidget* controller);

  // The parental-control window controller whose window shows view, if any.
  static AGPCMWindowController* windowControllerOf(const QWidget* view);

 private:
  void loadWindow();
  void windowDidLoad();
  void _updateContentViewController();
  void _PCMEnableStatusDidChange();

  QPoint centerPosition_;
  QPointer<QWidget> content_;
  platform::notify::ObserverToken guideObserver_ = 0;
};
