// The main window: 880 by 540, titled "Aegiron", showing the main view (AGMainViewController);
// closing it ends the application.
//
// Thread-safety: GUI thread only.
#pragma once

#include <functional>
#include <memory>

#include "frameworks/JXUICommon/JXBaseWindowController.h"

class AGMainViewController;
class QMenuBar;

class AGMainWindowController : public JXBaseWindowController {
  Q_OBJECT
 public:
  static constexpr int kWidth = 880;
  static constexpr int kHeight = 540;

  AGMainWindowController();
  ~AGMainWindowController() override;

  // What ends the application (closing the window, refusing Full Disk Access); by default the
  // event loop's end.
  void setTerminateHandler(std::function<void()> handler) { terminate_ = std::move(handler); }
  AGMainViewController* controller() const { return controller_.get(); }
  // Shows the application's menu bar at the top of the window (desktops without a menu bar of
  // their own): the window grows by the bar's height above its content. The window takes the bar.
  void adoptMenuBar(QMenuBar* bar);

 protected:
  void windowWillClose() override;

 private:
  void windowDidLoad();
  void terminate();
  std::function<void()> terminate_;
  std::unique_ptr<AGMainViewController> controller_;
};
