// The time-usage card: the current week as a calendar in which the child picks a day, that day's
// computer time and the week's average; a picked day above the average turns the card red
// (status 1, the "_overtime" pictures).
//
// updateWithModel keeps the picked day while the model's date stays on the card's day; a model of
// another day rebuilds the calendar (month, day numbers, weekday words) and picks the new today.
// Days after today are dimmed and take no clicks. A model the monitor did not answer (known false)
// shows "状态未知" and no average, as the other cards do before the monitor told.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QLabel>

#include <optional>
#include <vector>

#include "App/ParentalControlMode/Main/AGPCMBaseCardView.h"
#include "App/ParentalControlMode/Main/Model/AGPCMTimeUsagedCardModel.h"
#include "frameworks/AGCommon/UI/AGSmallViews.h"

class AGPCMTimeUsagedCardView : public AGPCMBaseCardView {
  Q_OBJECT
 public:
  AGPCMTimeUsagedCardView(const QRect& frame, QWidget* parent = nullptr);

  void updateWithModel(const AGPCMTimeUsagedCardModel& model);
  void updateCalendarWithTodayDate();
  void updateWithCurrentSelectedDate();
  void dayLabelClicked(int index);
  static AttrText thatDayTimeUsagedStringWithTime(int64_t seconds);
  static QString averageTimeUsagedStringWithTime(int64_t seconds);

  unsigned status() const { return status_; }
  QLabel* monthLabel() const { return monthLabel_; }
  const std::vector<AGCenterTextFiedCell*>& dayLabelArray() const { return dayLabelArray_; }
  const std::vector<QLabel*>& weekLabelArray() const { return weekLabelArray_; }
  const AGPCMTimeUsagedCardModel& model() const { return model_; }
  std::optional<platform::Date> currentDate() const { return currentDate_; }
  int selectedIndex() const { return selectedIndex_; }
  QLabel* thatDayTimeUsagedLabel() const { return thatDayTimeUsagedLabel_; }
  QLabel* averageTimeUsagedLabel() const { return averageTimeUsagedLabel_; }
  // Whether a day cell takes clicks (it has its click recogniser).
  bool isDayClickable(int index) const;
  // How many times the calendar was built.
  int calendarBuilds() const { return calendarBuilds_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void setupCalendarViews();
  void setupTimeUsagedViews();
  void layoutTimeUsagedLabels();
  int todayIndex() const;

  unsigned status_ = 0;
  QLabel* monthLabel_ = nullptr;
  std::vector<AGCenterTextFiedCell*> dayLabelArray_;
  std::vector<QLabel*> weekLabelArray_;
  AGPCMTimeUsagedCardModel model_;
  std::optional<platform::Date> currentDate_;
  int selectedIndex_ = 0;
  QLabel* thatDayTimeUsagedLabel_ = nullptr;
  QLabel* averageTimeUsagedLabel_ = nullptr;
  int calendarBuilds_ = 0;
};
