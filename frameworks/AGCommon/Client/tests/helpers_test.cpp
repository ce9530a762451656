// The date and string helpers the application and the monitor share.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "frameworks/AGCommon/Client/AGDateHelpers.h"
#include "frameworks/AGCommon/Client/AGStringHelpers.h"
#include "platform/testing/Testing.h"

using platform::Date;

namespace {

// Builds the moment of a wall-clock time in the time zone in force, noon by default. std::tm
// counts years from 1900 and months from 0, so local(2024, 5, 13) sets tm_year to 124 and tm_mon
// to 4.
Date local(int y, int mo, int d, int h = 12, int mi = 0, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // -1 lets mktime work out whether summer time applies on that date; with 0, a summer date would
  // come out an hour off.
  tm.tm_isdst = -1;
  return Date::fromUnix(double(std::mktime(&tm)));
}

}  // namespace

TEST(DateHelpers, WeeksStartOnMondayAndDaysAreIndexedInThem) {
  // Must come before the table, whose dates local() resolves in the zone in force.
  platform::testing::ScopedTimeZone tz("Asia/Shanghai");
  struct Case {
    Date date;
    int dayOfWeek;
    const char* weekStart;
  } cases[] = {
      {local(2024, 5, 13), 0, "2024-05-13"},          // a Monday
      {local(2024, 5, 19, 23, 59, 59), 6, "2024-05-13"},  // the Sunday that ends that week
      {local(2024, 5, 20, 0, 0, 0), 0, "2024-05-20"},     // the next Monday at midnight
      {local(2024, 1, 3), 2, "2024-01-01"},
      {local(2023, 1, 1), 6, "2022-12-26"},           // a week that began the year before
  };
  for (auto& c : cases) {
    EXPECT_EQ(agdate::dornDayOfWeek(c.date), c.dayOfWeek) << agdate::dornDateString3(c.date);
    // The week's first day is its Monday at midnight, whatever the time of the input. For Sunday
    // 2023-01-01, index 6, going six days back gives 2022-12-26.
    Date first = agdate::dornFirstDateOfWeek(c.date);
    EXPECT_EQ(agdate::dornDateString3(first), c.weekStart);
    EXPECT_EQ(agdate::dornReadableDateStringWithFormat(first, "HH:mm:ss"), "00:00:00");
  }
}

TEST(DateHelpers, FormatsAndSameDay) {
  platform::testing::ScopedTimeZone tz("Asia/Shanghai");
  Date d = local(2024, 3, 7, 9, 5, 2);
  EXPECT_EQ(agdate::dornReadableDateStringWithFormat(d, "yyyy年MM月"), "2024年03月");
  EXPECT_EQ(agdate::dornReadableDateStringWithFormat(d, "dd"), "07");
  EXPECT_EQ(agdate::dornReadableDateStringWithFormat(d, "yyyy/MM/dd HH:mm"), "2024/03/07 09:05");
  // Single letters print without padding (3, 7 and 9), and text between single quotes is copied as
  // it stands.
  EXPECT_EQ(agdate::dornReadableDateStringWithFormat(d, "yy-M-d 'at' H"), "24-3-7 at 9");
  EXPECT_TRUE(agdate::dornIsSameDayWithDate(local(2024, 3, 7, 0, 0, 0), local(2024, 3, 7, 23, 59, 59)));
  EXPECT_FALSE(agdate::dornIsSameDayWithDate(local(2024, 3, 7, 23, 59, 59), local(2024, 3, 8, 0, 0, 0)));
  // The same day and month one year apart, so a comparison that left out the year would fail here.
  EXPECT_FALSE(agdate::dornIsSameDayWithDate(local(2023, 3, 7), local(2024, 3, 7)));
}

TEST(DateHelpers, AddingDaysFollowsTheCalendarAcrossSummerTime) {
  // Berlin's clocks go forward on 2024-03-31: that day has 23 hours.
  platform::testing::ScopedTimeZone tz("Europe/Berlin");
  Date monday = agdate::dornFirstDateOfWeek(local(2024, 3, 27));
  ASSERT_EQ(agdate::dornDateString3(monday), "2024-03-25");
  std::vector<std::string> days;
  for (int i = 0; i < 8; ++i) days.push_back(agdate::dornDateString3(agdate::dornDateByAddingDays(monday, i)));
  EXPECT_EQ(days, (std::vector<std::string>{"2024-03-25", "2024-03-26", "2024-03-27", "2024-03-28", "2024-03-29",
                                            "2024-03-30", "2024-03-31", "2024-04-01"}));
  // Seven fixed steps of 86400 seconds would land at 01:00 on 1 April, because the week is an hour
  // short. Midnight shows that calendar days are added.
  EXPECT_EQ(agdate::dornReadableDateStringWithFormat(agdate::dornDateByAddingDays(monday, 7), "HH:mm"), "00:00");
}

TEST(StringHelpers, DigestsWeekdaysCutsAndVersions) {
  EXPECT_EQ(md5String(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5String("123456"), "e10adc3949ba59abbe56e057f20f883e");

  // The indexes match those of dornDayOfWeek: 0 is Monday and 6 is Sunday. Numbers outside that
  // range give an empty string.
  const char* weekdays[] = {"一", "二", "三", "四", "五", "六", "日"};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(agChineseWeekdayWithInteger(i), weekdays[i]);
  EXPECT_EQ(agChineseWeekdayWithInteger(7), "");
  EXPECT_EQ(agChineseWeekdayWithInteger(-1), "");

  // n counts characters, not UTF-8 bytes: each Chinese character takes three bytes, yet a limit of
  // 4 keeps four of them. A text shorter than the limit comes back whole.
  struct Cut {
    const char* text;
    size_t n;
    const char* expected;
  } cuts[] = {
      {"abcdef", 3, "abc"},
      {"小明的爸爸妈妈", 4, "小明的爸"},
      {"ab😀cd", 3, "ab😀"},  // a character outside the basic plane is one character, never split
      {"短", 12, "短"},
      {"", 5, ""},
  };
  for (auto& c : cuts) EXPECT_EQ(stringWithLimitCharacterCount(c.text, c.n), c.expected) << c.text;

  struct Version {
    const char* a;
    const char* b;
    bool newer;
  } versions[] = {
      {"1.2.10", "1.2.9", true}, {"1.2.9", "1.2.10", false}, {"2.0", "1.9.9", true}, {"1.2", "1.2.0", false},
      {"1.2.0.1", "1.2", true},  {"1.0", "1.0", false},      {"x.1", "0.0", true},   {"", "0.1", false},
  };
  for (auto& v : versions) EXPECT_EQ(compareVersion(v.a, v.b), v.newer) << v.a << " vs " << v.b;
}
