// The main page's computations and card texts, without Qt: the week's values from the monitor's
// usage answer, the average, the calendar of the week (also across summer-time changes) and the
// texts of the three cards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <string>

#include "App/ParentalControlMode/Main/Model/AGPCMTimeUsagedCardModel.h"
#include "frameworks/AGCommon/Client/AGDateHelpers.h"
#include "platform/testing/Testing.h"

using platform::Date;
using platform::Dictionary;
using platform::Value;

namespace {

Date localDate(int y, int mo, int d, int h = 12) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_isdst = -1;
  return Date::fromUnix(double(std::mktime(&tm)));
}

std::string text(const AGPCMTextParts& parts) {
  std::string out;
  for (auto& p : parts) out += (p.isNumber ? "[" + p.text + "]" : p.text);
  return out;
}

}  // namespace

TEST(PCMCardModel, TheWeeksValuesComeFromTheDaysOwnKeys) {
  platform::testing::ScopedTimeZone tz("Asia/Shanghai");
  Date wednesday = localDate(2024, 5, 15);  // the week of Monday 2024-05-13
  struct Case {
    const char* what;
    std::optional<Dictionary> usage;
    std::vector<int64_t> expected;
  } cases[] = {
      {"no answer", std::nullopt, {0, 0, 0, 0, 0, 0, 0}},
      {"last week only", Dictionary{{"2024-05-06", 100}, {"2024-05-12", 200}}, {0, 0, 0, 0, 0, 0, 0}},
      {"the week's third day", Dictionary{{"2024-05-15", 300}}, {0, 0, 300, 0, 0, 0, 0}},
      {"every day, and one of next week", Dictionary{{"2024-05-13", 1}, {"2024-05-14", 2}, {"2024-05-15", 3}, {"2024-05-16", 4},
                                                     {"2024-05-17", 5}, {"2024-05-18", 6}, {"2024-05-19", 7}, {"2024-05-20", 8}},
       {1, 2, 3, 4, 5, 6, 7}},
      {"values of other kinds", Dictionary{{"2024-05-13", "120"}, {"2024-05-14", 2.9}, {"2024-05-15", Value(Dictionary{})}},
       {0, 2, 0, 0, 0, 0, 0}},
  };
  for (auto& c : cases) EXPECT_EQ(agpcm::timeUsagedArrayFromDate(wednesday, c.usage), c.expected) << c.what;
}

TEST(PCMCardModel, TheAverageTakesTheDaysBeforeTodayThatHaveUsage) {
  platform::testing::ScopedTimeZone tz("Asia/Shanghai");
  struct Case {
    const char* what;
    int day;  // 13 = Monday, the week's first day
    std::vector<int64_t> week;
    int64_t average;
  } cases[] = {
      {"today is the week's first day", 13, {5000, 0, 0, 0, 0, 0, 0}, 5000},
      {"0, 100 and 201 before a Thursday of 50", 16, {0, 100, 201, 50, 0, 0, 0}, 150},
      {"nothing before today", 16, {0, 0, 0, 77, 0, 0, 0}, 77},
      {"today's value stays out", 15, {60, 120, 100000, 0, 0, 0, 0}, 90},
      {"a Sunday", 19, {10, 20, 30, 40, 50, 60, 999}, 35},
  };
  for (auto& c : cases) EXPECT_EQ(agpcm::averageTimeUsaged(localDate(2024, 5, c.day), c.week), c.average) << c.what;
}

TEST(PCMCardModel, TheCalendarShowsTheWeekWithTodayAndEarlierDaysEnabled) {
  platform::testing::ScopedTimeZone tz("Asia/Shanghai");
  auto days = agpcm::weekCalendar(localDate(2024, 5, 15, 23));
  ASSERT_EQ(days.size(), 7u);
  const char* numbers[] = {"13", "14", "15", "16", "17", "18", "19"};
  const char* weekdays[] = {"周一", "周二", "周三", "周四", "周五", "周六", "周日"};
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(days[i].dayText, numbers[i]);
    EXPECT_EQ(days[i].weekdayText, weekdays[i]);
    EXPECT_EQ(days[i].enabled, i <= 2) << i;
  }
  EXPECT_EQ(agpcm::monthText(localDate(2024, 5, 15)), "2024年05月");
  // A week that spans two months keeps the month of today.
  auto across = agpcm::weekCalendar(localDate(2024, 6, 1));
  EXPECT_EQ(across.front().dayText, "27");
  EXPECT_EQ(across.back().dayText, "02");
  EXPECT_EQ(agpcm::monthText(localDate(2024, 6, 1)), "2024年06月");
}

TEST(PCMCardModel, AWeekAcrossASummerTimeChangeHasSevenDistinctDays) {
  struct Case {
    const char* tz;
    int y, m, d;  // a day in the week of the change
  } cases[] = {
      {"Europe/Berlin", 2024, 3, 27},      // clocks forward on Sunday 31 March: a 23-hour day
      {"Europe/Berlin", 2024, 10, 23},     // clocks back on Sunday 27 October: a 25-hour day
      {"America/New_York", 2024, 11, 6},   // back on Sunday 3 November, the week's last day before
      {"America/Sao_Paulo", 2018, 11, 7},  // forward at midnight on 4 November: that day has no 00:00
      {"Asia/Tehran", 2021, 9, 22},        // back at midnight on Wednesday 22 September: Tuesday has 25 hours
  };
  for (auto& c : cases) {
    platform::testing::ScopedTimeZone tz(c.tz);
    Date today = localDate(c.y, c.m, c.d);
    auto days = agpcm::weekCalendar(today);
    std::set<std::string> keys;
    for (auto& day : days) keys.insert(agdate::dornDateString3(day.date));
    EXPECT_EQ(keys.size(), 7u) << c.tz;
    // Each day's usage lands on its own cell.
    Dictionary usage;
    for (int i = 0; i < 7; ++i) usage.set(Value(agdate::dornDateString3(days[size_t(i)].date)), Value(int64_t(i + 1)));
    EXPECT_EQ(agpcm::timeUsagedArrayFromDate(today, usage), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7})) << c.tz;
    for (size_t i = 1; i < days.size(); ++i)
      EXPECT_GT(days[i].date.secondsSinceReferenceDate, days[i - 1].date.secondsSinceReferenceDate) << c.tz;
  }
  // The fixture means what it says: stepping Tehran's week by 86400 s would show Tuesday twice.
  platform::testing::ScopedTimeZone tz("Asia/Tehran");
  Date first = agdate::dornFirstDateOfWeek(localDate(2021, 9, 22));
  std::set<std::string> stepped;
  for (int i = 0; i < 7; ++i) stepped.insert(agdate::dornDateString3(Date{first.secondsSinceReferenceDate + i * 86400.0}));
  EXPECT_EQ(stepped.size(), 6u);
}

TEST(PCMCardModel, CardTextsFollowTheirTables) {
  struct Duration {
    int64_t seconds;
    const char* thatDay;
  } durations[] = {
      {0, "当天未开机"},       {1, "[1]秒"},           {59, "[59]秒"},          {60, "[1]分钟"},
      {3599, "[59]分钟"},      {3600, "[1]小时[0]分钟"}, {3661, "[1]小时[1]分钟"}, {7 * 3600 + 59 * 60 + 59, "[7]小时[59]分钟"},
  };
  for (auto& d : durations) EXPECT_EQ(text(agpcm::thatDayTimeUsagedParts(d.seconds)), d.thatDay) << d.seconds;

  struct Average {
    int64_t seconds;
    const char* text;
  } averages[] = {
      {0, "本周平均：0秒"}, {45, "本周平均：45秒"}, {59, "本周平均：59秒"}, {60, "本周平均：1分钟"},
      {150, "本周平均：2分钟"}, {3599, "本周平均：59分钟"}, {7200, "本周平均：2小时0分钟"}, {5430, "本周平均：1小时30分钟"},
  };
  for (auto& a : averages) EXPECT_EQ(agpcm::averageTimeUsagedString(a.seconds), a.text) << a.seconds;

  struct Count {
    uint64_t count;
    const char* text;
  } counts[] = {{0, "[0]次"}, {1, "[1]次"}, {999, "[999]次"}, {1000, "[999+]次"}, {UINT64_MAX, "[999+]次"}};
  for (auto& c : counts) EXPECT_EQ(text(agpcm::filterCountParts(c.count)), c.text) << c.count;

  struct Interval {
    int64_t seconds;
    const char* text;
  } intervals[] = {
      {60, "[1]分钟提醒一次"},  {2700, "[45]分钟提醒一次"}, {3599, "[59]分钟提醒一次"}, {3600, "[1]小时提醒一次"},
      {5400, "[1]小时提醒一次"}, {7200, "[2]小时提醒一次"},  {30, "[30]秒提醒一次"},   {1, "[1]秒提醒一次"},
  };
  for (auto& i : intervals) EXPECT_EQ(text(agpcm::restRemindTimeIntervalParts(i.seconds)), i.text) << i.seconds;
}
