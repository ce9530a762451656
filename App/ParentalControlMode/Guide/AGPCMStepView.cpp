/*
 * Keeps a row of numbered bubbles and the dashed lines between them in line with one current step.
 * Every later change of that step goes through setCurrentStep, which sets all bubbles afresh;
 * positions are worked out only on a resize.
 */
#include "App/ParentalControlMode/Guide/AGPCMStepView.h"

#include <cmath>

#include "App/ParentalControlMode/Guide/AGPCMStepIndexView.h"
#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGSmallViews.h"

AGPCMStepView::AGPCMStepView(uint64_t totalStep, QWidget* parent) : QWidget(parent), totalStep_(totalStep) {
  setObjectName("stepView");
  for (uint64_t i = 1; i <= totalStep_; ++i) {
    indexViews_.push_back(new AGPCMStepIndexView(i, this));
    // The last bubble gets no line, so four steps make three lines and line i follows bubble i.
    if (i < totalStep_) {
      auto* line = new AGDashlineView(this);
      line->setObjectName(QStringLiteral("lineView%1").arg(i));
      line->setLineColor(AGAssets::color("color_blue"));
      lineViews_.push_back(line);
    }
  }
  setCurrentStep(1);
}

// With step 3 of 4, bubbles 1 and 2 are done, 3 is current and 4 is later. The value is not
// limited here: 0 makes all of them later, 5 all done.
void AGPCMStepView::setCurrentStep(uint64_t step) {
  currentStep_ = step;
  for (size_t i = 0; i < indexViews_.size(); ++i) {
    uint64_t position = i + 1;
    indexViews_[i]->setStatus(position < step    ? AGPCMStepIndexView::Done
                              : position == step ? AGPCMStepIndexView::Current
                                                 : AGPCMStepIndexView::Later);
  }
}

void AGPCMStepView::nextStep() {
  // The step past the end is what turns the last bubble into a check.
  if (currentStep_ <= totalStep_) setCurrentStep(currentStep_ + 1);
}

void AGPCMStepView::previousStep() {
  // The step is unsigned, so going below 0 would wrap to a huge number.
  if (currentStep_ > 0) setCurrentStep(currentStep_ - 1);
}

void AGPCMStepView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  relayout();
}

void AGPCMStepView::relayout() {
  const double bubble = AGPCMStepIndexView::kSize;
  size_t count = indexViews_.size();
  // One bubble has no gap to spread (and nothing to divide by).
  double gap = count > 1 ? (width() - double(count) * bubble) / double(count - 1) : 0;
  for (size_t i = 0; i < count; ++i) {
    // Example: width 456 with four bubbles gives a gap of (456 - 96) / 3 = 120, bubbles at 0, 144,
    // 288 and 432, and a first line from 31 that is 106 long. Each x is rounded from the exact
    // value, so rounding errors do not add up.
    double x = double(i) * (bubble + gap);
    indexViews_[i]->setGeometry(int(std::lround(x)), 0, int(bubble), int(bubble));
    if (i < lineViews_.size()) {
      double start = x + bubble + 7;
      // A gap under 14 leaves no room for a line, and its length becomes 0.
      lineViews_[i]->setGeometry(int(std::lround(start)), int(bubble / 2), std::max(0, int(std::lround(gap - 14))), 1);
      lineViews_[i]->update();  // drawLine
    }
  }
}
