// What the X server knows of a client's windows, for tests that show windows on a display of their
// own (XDisplay): whether a window is mapped and viewable, and where its top-level frame (the window
// manager's frame around it, or the window itself on a bare server) is in the root's stacking order.
//
//   integration::XWindows windows(x.display());
//   auto code = windows.state(codeId), page = windows.state(pageId);
//   EXPECT_TRUE(code.viewable);
//   EXPECT_GT(code.stackIndex, page.stackIndex);   // the code is stacked above the page
//
// Thread-safety: one thread per object.
#pragma once

#include <string>

namespace integration {

struct XWindowState {
  bool exists = false;       // the server has the window
  bool viewable = false;     // it and every window above it up to the root are mapped
  int stackIndex = -1;       // its top-level frame among the root's children, 0 the lowest
  unsigned long frame = 0;   // that frame
};

class XWindows {
 public:
  explicit XWindows(const std::string& display);
  ~XWindows();
  XWindows(const XWindows&) = delete;
  XWindows& operator=(const XWindows&) = delete;

  bool connected() const { return display_ != nullptr; }
  XWindowState state(unsigned long window);

 private:
  void* display_ = nullptr;
};

}  // namespace integration
