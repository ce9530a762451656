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
#include <vector>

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
  // The viewable windows whose title (WM_NAME) is name, anywhere below the root.
  std::vector<unsigned long> viewableNamed(const std::string& name);
  // Asks the window's client to close it, as the window manager's close button does
  // (WM_DELETE_WINDOW).
  bool close(unsigned long window);

 private:
  void* display_ = nullptr;
};

}  // namespace integration

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace integration {

class XDisplay;

// The display a test's windows are shown on: Xvfb with openbox, started with the test and ended with
// it; offscreen only where no X server starts (which the test's output says).
//
//   TestDisplay screen(fx.path("/var/display"));
//   environment.insert(environment.end(), screen.environment().begin(), screen.environment().end());
//   EXPECT_TRUE(screen.shown(ui, "AGPCMQRCodeViewController", "AGPCMWindowController"));
class TestDisplay {
 public:
  // A window command of the application's test driver, answered without its "ui ".
  using Driver = std::function<std::string(const std::string& command)>;

  explicit TestDisplay(const std::string& folder);
  ~TestDisplay();

  bool onX() const { return windows_ != nullptr; }
  // The X server's view (null offscreen).
  XWindows* windows() const { return windows_.get(); }
  // QT_QPA_PLATFORM and DISPLAY for the application.
  const std::vector<std::string>& environment() const { return environment_; }
  // The window of the widget at path as users meet it: mapped, stacked above the window of the
  // widget at parent (when one is named), and drawn on the screen (the screen's pixels where it is
  // are its own); asked until so, within the fixture's deadline. Offscreen: its window is exposed.
  ::testing::AssertionResult shown(const Driver& ui, const std::string& path, const std::string& parent = {});

 private:
  std::unique_ptr<XDisplay> display_;
  std::unique_ptr<XWindows> windows_;
  std::vector<std::string> environment_;
};

}  // namespace integration
