// The permission guide's row of numbered steps: bubbles 1..totalStep (AGPCMStepIndexView), each but
// the last followed by a dashed line. The bubbles before the current step show the check, the
// current and later ones their numbers.
//
// Layout: bubbles of 24 spread over the width with equal gaps g = (width - count x 24) / (count - 1),
// bubble i (from 0) at x = i x (24 + g); the line after bubble i starts 7 after its right edge, at
// half its height, and is g - 14 long and 1 high. A row of one step has its bubble at the left and no
// gap.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QWidget>

#include <cstdint>
#include <vector>

class AGDashlineView;
class AGPCMStepIndexView;

class AGPCMStepView : public QWidget {
  Q_OBJECT
 public:
  explicit AGPCMStepView(uint64_t totalStep, QWidget* parent = nullptr);  // initWithTotalStep:

  uint64_t totalStep() const { return totalStep_; }
  uint64_t currentStep() const { return currentStep_; }
  void setCurrentStep(uint64_t step);
  // One step on while the current step is not above totalStep (so it can reach totalStep + 1).
  void nextStep();
  // One step back, not below 0.
  void previousStep();

  const std::vector<AGPCMStepIndexView*>& indexViews() const { return indexViews_; }
  const std::vector<AGDashlineView*>& lineViews() const { return lineViews_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void relayout();
  uint64_t totalStep_;
  uint64_t currentStep_ = 1;
  std::vector<AGPCMStepIndexView*> indexViews_;
  std::vector<AGDashlineView*> lineViews_;
};
