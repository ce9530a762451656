/*
 * Converts between instants and local calendar fields. Each helper breaks its date into a std::tm;
 * those that return a date edit the fields and let mktime normalise them, so month ends and clock
 * changes need no arithmetic in seconds here.
 */
#include "frameworks/AGCommon/Client/AGDateHelpers.h"

#include <cmath>
#include <ctime>

namespace agdate {

namespace {

std::tm localOf(platform::Date date) {
  // Rounds down rather than toward zero, so that -0.5 falls in second -1 and not in second 0.
  double unix = std::floor(date.unixSeconds());
  std::time_t t = std::time_t(unix);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

platform::Date dateOf(std::tm tm, double fraction = 0) {
  tm.tm_isdst = -1;  // let the calendar decide whether that day's time is summer time
  std::time_t t = std::mktime(&tm);
  return platform::Date::fromUnix(double(t) + fraction);
}

std::string padded(int value, size_t width) {
  std::string s = std::to_string(value);
  while (s.size() < width) s.insert(s.begin(), '0');
  return s;
}

}  // namespace

platform::Date dornFirstDateOfWeek(platform::Date date) {
  std::tm tm = localOf(date);
  // Turns the Sunday-based index into days since Monday: Sunday 0 gives 6, Wednesday 3 gives 2.
  // The day may drop to zero or below, which mktime carries into the previous month.
  tm.tm_mday -= (tm.tm_wday + 6) % 7;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  return dateOf(tm);
}

int dornDayOfWeek(platform::Date date) { return (localOf(date).tm_wday + 6) % 7; }

std::string dornDateString3(platform::Date date) { return dornReadableDateStringWithFormat(date, "yyyy-MM-dd"); }

bool dornIsSameDayWithDate(platform::Date a, platform::Date b) {
  std::tm x = localOf(a), y = localOf(b);
  return x.tm_year == y.tm_year && x.tm_yday == y.tm_yday;
}

platform::Date dornDateByAddingDays(platform::Date date, int days) {
  double unix = date.unixSeconds();
  std::tm tm = localOf(date);
  tm.tm_mday += days;
  // localOf() dropped the part of the second, so it is added back here.
  return dateOf(tm, unix - std::floor(unix));
}

std::string dornReadableDateStringWithFormat(platform::Date date, std::string_view format) {
  std::tm tm = localOf(date);
  std::string out;
  for (size_t i = 0; i < format.size();) {
    char c = format[i];
    if (c == '\'') {
      size_t end = format.find('\'', i + 1);
      // An unclosed quote runs to the end of the pattern.
      if (end == std::string_view::npos) end = format.size();
      out.append(format.substr(i + 1, end - i - 1));
      i = end + 1;
      continue;
    }
    size_t run = 1;
    while (i + run < format.size() && format[i + run] == c) ++run;
    switch (c) {
      // Two y's give the last two digits (2024 becomes "24"); any other run pads the full year and
      // never shortens it.
      case 'y': out += run == 2 ? padded((tm.tm_year + 1900) % 100, 2) : padded(tm.tm_year + 1900, run); break;
      case 'M': out += padded(tm.tm_mon + 1, run); break;
      case 'd': out += padded(tm.tm_mday, run); break;
      case 'H': out += padded(tm.tm_hour, run); break;
      case 'm': out += padded(tm.tm_min, run); break;
      case 's': out += padded(tm.tm_sec, run); break;
      default: out.append(format.substr(i, run)); break;
    }
    i += run;
  }
  return out;
}

}  // namespace agdate
