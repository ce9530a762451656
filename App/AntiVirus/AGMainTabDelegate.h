// What the antivirus page asks of the main view: show the antivirus page, and bring the window to
// the front (a scan started by a launch word or a forwarded request).
#pragma once

class AGMainTabDelegate {
 public:
  virtual ~AGMainTabDelegate() = default;
  virtual void switchTab() = 0;
  virtual void bringWindowToTop() = 0;
};
