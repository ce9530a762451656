// The date helpers the product's imported frameworks add to dates, on the local time zone:
//
//   dornFirstDateOfWeek      the start (00:00) of the week holding the date; weeks begin on Monday
//   dornDayOfWeek            the date's 0-based index in that week (0 Monday ... 6 Sunday)
//   dornDateString3          the day string "yyyy-MM-dd" (the key of the monitor's usage-time days)
//   dornIsSameDayWithDate    the same calendar day
//   dornReadableDateStringWithFormat   the date in a pattern of y, M, d, H, m, s fields ("yyyy年MM月",
//                            "dd", "yyyy/MM/dd HH:mm"); any other character is copied, and text in
//                            single quotes is copied as it stands
//   dornDateByAddingDays     the same clock time n calendar days later (a 23- or 25-hour day counts
//                            as one day)
//
// The application and the monitor stand-in both use these, so their day keys agree.
#pragma once

#include <string>
#include <string_view>

#include "platform/value/Value.h"

namespace agdate {

platform::Date dornFirstDateOfWeek(platform::Date date);
int dornDayOfWeek(platform::Date date);
std::string dornDateString3(platform::Date date);
bool dornIsSameDayWithDate(platform::Date a, platform::Date b);
std::string dornReadableDateStringWithFormat(platform::Date date, std::string_view format);
platform::Date dornDateByAddingDays(platform::Date date, int days);

}  // namespace agdate
