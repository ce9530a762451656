// The tips window: hosts one content view in a window of its own, at the content's size
// (initWithDisplayedViewController:). The window takes ownership of the content.
//
// A controller made with `new` and setReleasedWhenClosed(true) belongs to its window: it goes (and
// its content with it) once its window closed and the event loop is back, so a page can open a tips
// window that outlives the page.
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
  void setReleasedWhenClosed(bool released) { releasedWhenClosed_ = released; }

 protected:
  void windowWillClose() override;

 private:
  QPointer<QWidget> content_;
  std::function<void()> willClose_;
  bool releasedWhenClosed_ = false;
};
