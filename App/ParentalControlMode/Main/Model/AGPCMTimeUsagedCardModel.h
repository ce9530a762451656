// What the main page computes for its cards, without Qt: the time-usage card's model, the week's
// values and average from the monitor's usage answer (702), the calendar of the week, and the texts
// of the three cards as parts (a number part is drawn large, a word part small, by the views).
//
// The week is agdate's (Monday first); its seven days are stepped by the calendar, so a week with a
// summer-time change still has seven distinct days, each looked up under its own day key.
//
// Thread-safety: plain functions and values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/Value.h"

struct AGPCMTimeUsagedCardModel {
  platform::Date currentDate;              // the moment the model was built
  std::vector<int64_t> timeUsagedArray;    // seconds on each day of the week, its first day first
  int64_t averageTimeUsaged = 0;           // seconds
  bool known = true;                       // false until the monitor answered: no usage to show
};

// One part of a card's text: a number (drawn in "color_black" at 40) or words ("color_gray" at 13).
struct AGPCMTextPart {
  std::string text;
  bool isNumber = false;
  bool operator==(const AGPCMTextPart& o) const { return text == o.text && isNumber == o.isNumber; }
};
using AGPCMTextParts = std::vector<AGPCMTextPart>;

// A day cell of the week's calendar.
struct AGPCMCalendarDay {
  platform::Date date;      // the day's start
  std::string dayText;      // "dd"
  std::string weekdayText;  // "周" and the weekday's word
  bool enabled = false;     // today or earlier
};

namespace agpcm {

// The seven values of the week holding date: each day's entry under its day key (a number's
// integer value; any other value, or none, is 0). Keys of other days are ignored; no dictionary
// gives seven zeros.
std::vector<int64_t> timeUsagedArrayFromDate(platform::Date date, const std::optional<platform::Dictionary>& usage);
// The average of the days before date's day that have usage (integer division); today's value
// when it is the week's first day or no earlier day has usage.
int64_t averageTimeUsaged(platform::Date date, const std::vector<int64_t>& week);

// The week holding today, its first day first.
std::vector<AGPCMCalendarDay> weekCalendar(platform::Date today);
// "yyyy年MM月"
std::string monthText(platform::Date date);

// 0: "当天未开机"; 1-59: n "秒"; 60-3599: n/60 "分钟"; otherwise n/3600 "小时" (n mod 3600)/60 "分钟".
AGPCMTextParts thatDayTimeUsagedParts(int64_t seconds);
// "本周平均：%ld秒" below 60, "本周平均：%ld分钟" below 3600, else "本周平均：%ld小时%ld分钟".
std::string averageTimeUsagedString(int64_t seconds);
// "999+" above 999, else the count; then "次".
AGPCMTextParts filterCountParts(uint64_t count);
// 60-3599 s: minutes "分钟提醒一次"; 1-59 s: seconds "秒提醒一次"; otherwise hours "小时提醒一次".
AGPCMTextParts restRemindTimeIntervalParts(int64_t seconds);

}  // namespace agpcm
