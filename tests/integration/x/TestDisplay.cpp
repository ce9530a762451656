// Apart from XWindows.cpp, whose X headers define names the fixture uses.
#include "tests/integration/x/XWindows.h"

#include <iostream>

#include "tests/integration/XDisplay.h"

namespace integration {

// The environment and the way shown() checks are settled together here: windows_ stays null in the
// offscreen case, and that null is what shown() and onX() go by. An empty display name means that
// no server started.
TestDisplay::TestDisplay(const std::string& folder) : display_(std::make_unique<XDisplay>(folder, true)) {
  if (display_->display().empty()) {
    std::cout << "[ OFFSCREEN ] no X display could start (" << display_->error()
              << "): the windows are checked offscreen, not on a screen" << std::endl;
    display_.reset();
    environment_ = {"QT_QPA_PLATFORM=offscreen"};
    return;
  }
  windows_ = std::make_unique<XWindows>(display_->display());
  // A refused connection is a nonfatal failure, and windows_ stays set. Later shown() calls still
  // take the X path, where state() answers "no window" until the deadline.
  if (!windows_->connected()) ADD_FAILURE() << "the test's display " << display_->display() << " takes no connection";
  environment_ = {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + display_->display()};
}

// Defaulted here, not in the header, because unique_ptr needs the complete XDisplay to delete it.
// Members go in reverse order, so the connection closes before the display ends.
TestDisplay::~TestDisplay() = default;

::testing::AssertionResult TestDisplay::shown(const Driver& ui, const std::string& path, const std::string& parent) {
  auto until = [&](const std::string& command, const std::string& expected) {
    std::string last;
    for (auto deadline = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < deadline;)
      if ((last = ui(command)) == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << path << ": " << last;
  };
  if (!windows_) return until("exposed " + path, "exposed 1");
  // An answer without the "xid " prefix becomes 0, which state() reports as not existing, so the
  // loop asks again.
  auto xid = [&](const std::string& p) {
    std::string answer = ui("xid " + p);
    return answer.rfind("xid ", 0) == 0 ? std::stoul(answer.substr(4)) : 0ul;
  };
  std::string why;
  for (auto deadline = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < deadline;) {
    XWindowState own = windows_->state(xid(path));
    if (!own.viewable) {
      why = own.exists ? "not mapped" : "no X window";
      continue;
    }
    if (!parent.empty()) {
      XWindowState under = windows_->state(xid(parent));
      // Equal indexes mean one shared frame, which is not above: with the parent at 3, the window
      // needs at least 4.
      if (!under.viewable || own.stackIndex <= under.stackIndex) {
        why = "not above " + parent + " (stacked " + std::to_string(own.stackIndex) + ", it " + std::to_string(under.stackIndex) +
              (under.viewable ? ")" : ", not mapped)");
        continue;
      }
    }
    std::string drawn = ui("onscreen " + path);
    // "onscreen 95" gives 95 after the nine-character prefix and passes; 42 is kept as the reason
    // and asked again.
    if (drawn.rfind("onscreen ", 0) == 0 && std::stoi(drawn.substr(9)) >= 90) return ::testing::AssertionSuccess();
    why = "not drawn on the screen (" + drawn + "%)";
  }
  return ::testing::AssertionFailure() << path << ": " << why;
}

}  // namespace integration
