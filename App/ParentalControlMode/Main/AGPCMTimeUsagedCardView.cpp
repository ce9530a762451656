/*
 * Draws a week of day cells above the selected day's usage and the week's average. updateWithModel
 * stores the model, rebuilds the calendar when the date has changed, then calls
 * updateWithCurrentSelectedDate, which redraws the rest from model_, selectedIndex_ and
 * currentDate_. Clicks on the cells arrive through an event filter, change selectedIndex_ and end
 * in the same redraw, so a click needs no new data.
 */
#include "App/ParentalControlMode/Main/AGPCMTimeUsagedCardView.h"

#include <QMouseEvent>

#include "frameworks/AGCommon/Client/AGDateHelpers.h"
#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGColor.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"

namespace {

constexpr int kCellSize = 24;
constexpr const char* kClickableProperty = "ag.clickable";

// A colour by asset name, or by value ("#RRGGBB" / "#AARRGGBB") when the name is empty.
struct CellColour {
  QString name;
  QColor value;
  QColor resolved() const { return name.isEmpty() ? value : AGAssets::color(name); }
  QString recorded() const { return name.isEmpty() ? colorHexString(value) : name; }
};

void paintCell(QLabel* cell, const CellColour& background, const CellColour& text) {
  QColor bg = background.resolved();
  // setStyleSheet replaces the cell's whole sheet, so background, text colour and corner radius
  // are written together on each call; a cell that loses the selection loses its fill this way.
  cell->setStyleSheet(QStringLiteral("QLabel { background-color: %1; color: %2; border-radius: 4px; }")
                          .arg(bg.alpha() == 0 ? QStringLiteral("transparent") : QStringLiteral("rgba(%1,%2,%3,%4)").arg(bg.red()).arg(bg.green()).arg(bg.blue()).arg(bg.alphaF()),
                               QStringLiteral("rgba(%1,%2,%3,%4)").arg(text.resolved().red()).arg(text.resolved().green()).arg(text.resolved().blue()).arg(text.resolved().alphaF())));
  // A fully transparent background is recorded as "clear", whatever name or value it came from.
  AGAssets::recordAsset(cell, "background", bg.alpha() == 0 ? QStringLiteral("clear") : background.recorded());
  AGAssets::recordAsset(cell, "textColor", text.recorded());
}

void paintWeekday(QLabel* label, const CellColour& text) {
  AGAssets::setTextColor(label, text.resolved());
  AGAssets::recordAsset(label, "textColor", text.recorded());
}

}  // namespace

AGPCMTimeUsagedCardView::AGPCMTimeUsagedCardView(const QRect& frame, QWidget* parent) : AGPCMBaseCardView(frame, parent) {
  setObjectName("AGPCMTimeUsagedCardView");
  setupCalendarViews();
  setupTimeUsagedViews();
}

void AGPCMTimeUsagedCardView::setupCalendarViews() {
  // The placeholder text gives the label its height, from which the cells below take their top;
  // later month texts refit the label but do not move the cells.
  monthLabel_ = new QLabel(QStringLiteral("2021年11月"), this);
  monthLabel_->setObjectName("monthLabel");
  monthLabel_->setFont(agSystemFont(18));
  AGAssets::applyTextColor(monthLabel_, "color_black");
  AGFrame(monthLabel_).sizeToFit().left(20).top(16);
  // 20 from the edges to the first and the last cell, six equal gaps between.
  double gap = (width() - 40 - 7 * kCellSize) / 6.0;
  for (int i = 0; i < 7; ++i) {
    auto* cell = new AGCenterTextFiedCell(QStringLiteral("10"), this);
    cell->setCenterType(0);
    cell->setText(QString());
    cell->setObjectName(QStringLiteral("dayLabel%1").arg(i));
    cell->setFont(agSystemFont(13));
    cell->setAlignment(Qt::AlignCenter);
    // Each offset is rounded from the left edge, so rounding errors do not add up. At a width of
    // 300 the gap is (300 - 40 - 168) / 6 = 15.33: cell 1 starts at 20 + 39 = 59, cell 2 at 20 +
    // 79 = 99, and cell 6 at 256, ending at 280, 20 from the right edge.
    AGFrame(cell).size(kCellSize, kCellSize).left(20 + int(i * (kCellSize + gap) + 0.5)).top(agBottom(monthLabel_) + 7);
    cell->installEventFilter(this);
    dayLabelArray_.push_back(cell);

    auto* week = new QLabel(QStringLiteral("周日"), this);
    week->setObjectName(QStringLiteral("weekLabel%1").arg(i));
    week->setFont(agSystemFont(12));
    week->setAlignment(Qt::AlignCenter);
    AGAssets::applyTextColor(week, "color_gray");
    AGFrame(week).sizeToFit().centerX(agCenterX(cell)).top(agBottom(cell) + 5);
    weekLabelArray_.push_back(week);
  }
}

void AGPCMTimeUsagedCardView::setupTimeUsagedViews() {
  AGFrame(iconImageView()).size(24, 24).left(20).top(112);
  setTitle(QStringLiteral("今日使用时长"));
  averageTimeUsagedLabel_ = new QLabel(QStringLiteral("本周平均：0"), this);
  averageTimeUsagedLabel_->setObjectName("averageTimeUsagedLabel");
  averageTimeUsagedLabel_->setFont(agSystemFont(13));
  AGAssets::applyTextColor(averageTimeUsagedLabel_, "color_gray");
  thatDayTimeUsagedLabel_ = new QLabel(this);
  thatDayTimeUsagedLabel_->setObjectName("thatDayTimeUsagedLabel");
  AGAssets::applyTextColor(thatDayTimeUsagedLabel_, "color_gray");
  AGPCMSetAttributedText(thatDayTimeUsagedLabel_, thatDayTimeUsagedStringWithTime(0));
  layoutTimeUsagedLabels();
}

void AGPCMTimeUsagedCardView::layoutTimeUsagedLabels() {
  // Stacked from the bottom up: the average goes first because the day's label sits 8 above its
  // top.
  AGFrame(averageTimeUsagedLabel_).sizeToFit().left(20).bottom(height() - 18);
  AGFrame(thatDayTimeUsagedLabel_).sizeToFit().left(20).bottom(agTop(averageTimeUsagedLabel_) - 8);
}

// The day-of-week number serves directly as index into the cells and the usage array, so both must
// keep its order. It is 0 until a model has come.
int AGPCMTimeUsagedCardView::todayIndex() const { return currentDate_ ? agdate::dornDayOfWeek(*currentDate_) : 0; }

void AGPCMTimeUsagedCardView::updateWithModel(const AGPCMTimeUsagedCardModel& model) {
  model_ = model;
  // A refresh within the same day keeps the day the user picked; a new date moves the selection to
  // the new today. With today at 3 and cell 1 picked, the next refresh stays on 1, but once the
  // date gives 4 the selection becomes 4.
  if (!currentDate_ || !agdate::dornIsSameDayWithDate(model.currentDate, *currentDate_)) {
    // Must be set before the calendar is rebuilt, which reads currentDate_ and falls back to the
    // present moment when it is empty.
    currentDate_ = model.currentDate;
    updateCalendarWithTodayDate();
    selectedIndex_ = agdate::dornDayOfWeek(*currentDate_);
  }
  updateWithCurrentSelectedDate();
}

void AGPCMTimeUsagedCardView::updateCalendarWithTodayDate() {
  platform::Date today = currentDate_.value_or(platform::Date::now());
  ++calendarBuilds_;
  monthLabel_->setText(QString::fromStdString(agpcm::monthText(today)));
  AGFrame(monthLabel_).sizeToFit().left(20).top(16);
  auto days = agpcm::weekCalendar(today);
  for (size_t i = 0; i < days.size() && i < dayLabelArray_.size(); ++i) {
    AGCenterTextFiedCell* cell = dayLabelArray_[i];
    cell->setText(QString::fromStdString(days[i].dayText));
    weekLabelArray_[i]->setText(QString::fromStdString(days[i].weekdayText));
    // Weekday texts differ in width, so each label is fitted again and centred under its cell.
    AGFrame(weekLabelArray_[i]).sizeToFit().centerX(agCenterX(cell)).top(agBottom(cell) + 5);
    cell->setEnabled(days[i].enabled);
    // isDayClickable reads this property, not the widget's enabled state. Before the first
    // calendar build it is unset and reads as false, so no cell reacts to clicks.
    cell->setProperty(kClickableProperty, days[i].enabled);
    cell->setCursor(days[i].enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
  }
}

bool AGPCMTimeUsagedCardView::isDayClickable(int index) const {
  return index >= 0 && size_t(index) < dayLabelArray_.size() && dayLabelArray_[size_t(index)]->property(kClickableProperty).toBool();
}

bool AGPCMTimeUsagedCardView::eventFilter(QObject* watched, QEvent* event) {
  // A press of any button on a clickable day is consumed here, while selecting waits for the
  // release of the left one. Events on other days go on to the base class.
  if (event->type() == QEvent::MouseButtonPress)
    for (size_t i = 0; i < dayLabelArray_.size(); ++i)
      if (watched == dayLabelArray_[i] && isDayClickable(int(i))) return true;  // the release is ours
  if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    for (size_t i = 0; i < dayLabelArray_.size(); ++i)
      if (watched == dayLabelArray_[i] && isDayClickable(int(i))) {
        dayLabelClicked(int(i));
        return true;
      }
  }
  return AGPCMBaseCardView::eventFilter(watched, event);
}

void AGPCMTimeUsagedCardView::dayLabelClicked(int index) {
  if (!isDayClickable(index)) return;
  selectedIndex_ = index;
  updateWithCurrentSelectedDate();
}

void AGPCMTimeUsagedCardView::updateWithCurrentSelectedDate() {
  int today = todayIndex();
  setTitle(selectedIndex_ == today ? QStringLiteral("今日使用时长") : QStringLiteral("当日使用时长"));
  // A selected day beyond the end of the usage array counts as 0: with three entries, index 4
  // shows no usage instead of reading past the end.
  int64_t v = selectedIndex_ >= 0 && size_t(selectedIndex_) < model_.timeUsagedArray.size()
                  ? model_.timeUsagedArray[size_t(selectedIndex_)]
                  : 0;
  int64_t a = model_.averageTimeUsaged;
  // Over average means strictly more: 5400 against 3600 gives 1, 3600 against 3600 gives 0. An
  // unknown model stays 0 whatever its numbers, and this status picks the background, the icon and
  // the selection colour.
  status_ = model_.known && v > a ? 1 : 0;
  if (model_.known) {
    AGPCMSetAttributedText(thatDayTimeUsagedLabel_, thatDayTimeUsagedStringWithTime(v));
    averageTimeUsagedLabel_->setText(averageTimeUsagedStringWithTime(a));
  } else {
    // Without the monitor's answer there is no usage to tell, as on the other cards.
    AGPCMSetAttributedText(thatDayTimeUsagedLabel_, AGPCMAttributedParts({{"状态未知", false}}));
    averageTimeUsagedLabel_->setText(QString());
  }
  averageTimeUsagedLabel_->setVisible(model_.known);
  // Has to follow the text changes above, since both labels are sized to their texts.
  layoutTimeUsagedLabels();
  setBackgroundImage(status_ == 1 ? "bg_time_usaged_overtime" : "bg_time_usaged_normal");
  setIconImage(status_ == 1 ? "icon_time_usaged_overtime" : "icon_time_usaged_normal");

  const CellColour selected = status_ == 1 ? CellColour{"color_red", {}} : CellColour{{}, colorWithHex(0x56C8EA)};
  for (size_t i = 0; i < dayLabelArray_.size(); ++i) {
    // Selection is tested before the date, so today is filled only while selected. With today at 3
    // and cell 1 selected, cell 1 is filled with white text, cells 0, 2 and 3 are black on
    // transparent, and 4 to 6 are faint as days still to come.
    if (int(i) == selectedIndex_) {
      paintCell(dayLabelArray_[i], selected, {{}, Qt::white});
      paintWeekday(weekLabelArray_[i], selected);
    } else if (int(i) <= today) {
      paintCell(dayLabelArray_[i], {{}, Qt::transparent}, {"color_black", {}});
      paintWeekday(weekLabelArray_[i], {"color_gray", {}});
    } else {
      paintCell(dayLabelArray_[i], {{}, Qt::transparent}, {{}, colorWithHex(0x000000, 0.2)});
      paintWeekday(weekLabelArray_[i], {"color_gray", {}});
    }
  }
}

AttrText AGPCMTimeUsagedCardView::thatDayTimeUsagedStringWithTime(int64_t seconds) {
  return AGPCMAttributedParts(agpcm::thatDayTimeUsagedParts(seconds));
}

QString AGPCMTimeUsagedCardView::averageTimeUsagedStringWithTime(int64_t seconds) {
  return QString::fromStdString(agpcm::averageTimeUsagedString(seconds));
}
