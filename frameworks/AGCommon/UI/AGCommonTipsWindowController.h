// The tips window: hosts one content view in a window of its own, at the content's size
// (initWithDisplayedViewController:). The window takes ownership of the content.
//
// Thread-safety: GUI thread only.
#pragma once

#include <functional>

#include "frameworks/AGCommon/UI/AGBaseWindowController.h"

class AGCommonTipsWindowController : public AGBaseWindowController {
  Q_OBJECT
 public:
  explicit AGCommonTipsWindowController(QWidget* displayedViewController, QWidget* parentWindow = nullptr);

  QWidget* displayedViewController() const { return content_; }
  // Called when the window is about to close (before the delegate).
  void setWindowWillCloseBlock(std::function<void()> block) { willClose_ = std::move(block); }

 protected:
  void windowWillClose() override;

 private:
  QPointer<QWidget> content_;
  std::function<void()> willClose_;
};
