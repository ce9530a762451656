// What the permission guide's controller asks of its page (the four-step page and the
// Automation-only page): move on to the next step, and report clicks of its enable button with the
// page's current step. The skip button is optional: a page that has one answers
// respondsToDidClickSkipButton with true and reports it through setDidClickSkipButton.
#pragma once

#include <cstdint>
#include <functional>

class AGPCMPermissionProtocol {
 public:
  virtual ~AGPCMPermissionProtocol() = default;

  virtual void nextStep() = 0;
  virtual void setDidClickEnableButton(std::function<void(uint64_t step)> block) = 0;
  virtual const std::function<void(uint64_t step)>& didClickEnableButton() const = 0;

  virtual bool respondsToDidClickSkipButton() const { return false; }
  virtual void setDidClickSkipButton(std::function<void()> block) { (void)block; }
};
