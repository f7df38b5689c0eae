/*
 * Splits a Unix time into a UTC day and the time within it, then formats both with fixed English
 * name tables.
 */
#include "site/file_resolver/http_date.hpp"

#include <chrono>

#include <fmt/format.h>

namespace site::file_resolver {

std::string http_date(std::int64_t unix_seconds) {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  sys_seconds t{seconds(unix_seconds)};
  // Rounds down, not toward zero, so times before 1970 work: -1 gives the previous day and
  // 23:59:59.
  auto day = floor<days>(t);
  year_month_day ymd(day);
  hh_mm_ss time(t - day);
  weekday wd(day);
  // Weekdays encode from Sunday as 0; months count from 1.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[wd.c_encoding()],
                     static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), time.hours().count(), time.minutes().count(),
                     time.seconds().count());
}

}  // namespace site::file_resolver
