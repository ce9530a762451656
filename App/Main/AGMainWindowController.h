// The main window: 880 by 540, titled "Aegiron"; closing it ends the application.
//
// Thread-safety: GUI thread only.
#pragma once

#include <functional>

#include "frameworks/JXUICommon/JXBaseWindowController.h"

class AGMainWindowController : public JXBaseWindowController {
  Q_OBJECT
 public:
  static constexpr int kWidth = 880;
  static constexpr int kHeight = 540;

  AGMainWindowController();
  ~AGMainWindowController() override;

  // What closing the window does (the application's termination by default).
  void setTerminateHandler(std::function<void()> handler) { terminate_ = std::move(handler); }

 protected:
  void windowWillClose() override;

 private:
  std::function<void()> terminate_;
};
