/*
 * Turns a date and a dictionary of seconds per day into the week's values, their average, the
 * calendar cells and the cards' texts. The functions keep no state, and the week's values and the
 * calendar share one indexing: position 0 is the week's first day, and dornDayOfWeek gives today's
 * position. Durations are cut to whole units, not rounded.
 */
#include "App/ParentalControlMode/Main/Model/AGPCMTimeUsagedCardModel.h"

#include "frameworks/AGCommon/Client/AGDateHelpers.h"
#include "frameworks/AGCommon/Client/AGStringHelpers.h"

namespace agpcm {

namespace {

AGPCMTextPart number(int64_t n) { return {std::to_string(n), true}; }
AGPCMTextPart words(const char* text) { return {text, false}; }

}  // namespace

std::vector<int64_t> timeUsagedArrayFromDate(platform::Date date, const std::optional<platform::Dictionary>& usage) {
  std::vector<int64_t> week(7, 0);
  if (!usage) return week;
  platform::Date first = agdate::dornFirstDateOfWeek(date);
  for (int i = 0; i < 7; ++i) {
    std::string key = agdate::dornDateString3(agdate::dornDateByAddingDays(first, i));
    const platform::Value* v = usage->find(std::string_view(key));
    // An entry that is missing or not a number leaves the 0 set above.
    if (v && v->isNumber()) week[size_t(i)] = v->int64Value();
  }
  return week;
}

// With today at index 3 and {3600, 0, 1800, 600}, the result is (3600 + 1800) / 2 = 2700: the day
// without use is not counted, and today's 600 is left out because the day is not over.
int64_t averageTimeUsaged(platform::Date date, const std::vector<int64_t>& week) {
  size_t today = size_t(agdate::dornDayOfWeek(date));
  // Reads past the end give 0, so a vector shorter than seven days is accepted.
  auto at = [&](size_t i) { return i < week.size() ? week[i] : 0; };
  int64_t sum = 0, count = 0;
  for (size_t i = 0; i < today; ++i)
    if (at(i) > 0) {
      sum += at(i);
      ++count;
    }
  return count > 0 ? sum / count : at(today);
}

std::vector<AGPCMCalendarDay> weekCalendar(platform::Date today) {
  platform::Date first = agdate::dornFirstDateOfWeek(today);
  int t = agdate::dornDayOfWeek(today);
  std::vector<AGPCMCalendarDay> days;
  for (int i = 0; i < 7; ++i) {
    platform::Date day = agdate::dornDateByAddingDays(first, i);
    // The last field compares positions, not times, so today itself is enabled.
    days.push_back({day, agdate::dornReadableDateStringWithFormat(day, "dd"),
                    "周" + agChineseWeekdayWithInteger(agdate::dornDayOfWeek(day)), i <= t});
  }
  return days;
}

std::string monthText(platform::Date date) { return agdate::dornReadableDateStringWithFormat(date, "yyyy年MM月"); }

// 59 gives 59 "秒", 150 gives 2 "分钟", and 3725 gives 1 "小时" 2 "分钟".
AGPCMTextParts thatDayTimeUsagedParts(int64_t s) {
  if (s == 0) return {words("当天未开机")};
  if (s >= 1 && s <= 59) return {number(s), words("秒")};
  if (s >= 60 && s <= 3599) return {number(s / 60), words("分钟")};
  return {number(s / 3600), words("小时"), number((s % 3600) / 60), words("分钟")};
}

std::string averageTimeUsagedString(int64_t a) {
  if (a < 60) return "本周平均：" + std::to_string(a) + "秒";
  if (a < 3600) return "本周平均：" + std::to_string(a / 60) + "分钟";
  return "本周平均：" + std::to_string(a / 3600) + "小时" + std::to_string((a % 3600) / 60) + "分钟";
}

AGPCMTextParts filterCountParts(uint64_t n) {
  // The signed cast sees 999 at most, so it loses nothing.
  return {n > 999 ? AGPCMTextPart{"999+", true} : number(int64_t(n)), words("次")};
}

AGPCMTextParts restRemindTimeIntervalParts(int64_t s) {
  // 1800 gives 30 minutes here; 7200 falls through to the last line and gives 2 hours.
  if (s >= 60 && s <= 3599) return {number(s / 60), words("分钟提醒一次")};
  // An interval under a minute would read "0小时": it is said in seconds.
  if (s >= 1 && s <= 59) return {number(s), words("秒提醒一次")};
  return {number(s / 3600), words("小时提醒一次")};
}

}  // namespace agpcm
