/*
 * Formats a time as the fixed-width GMT text of the Date header, and keeps the last text formatted
 * on each thread so that calls within the same second reuse it.
 */
#include "service/hub/helper_api/http/http_date.hpp"

#include <cstdio>

namespace varnu {

std::string format_http_date(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Flooring (not truncating) to days keeps the date right for times before the epoch; time minus
  // that day is the time of day, e.g. 08:49:37.6 floors to hours 8, minutes 49, seconds 37.
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{floor<seconds>(time - day)};
  char text[40];
  // c_encoding gives Sunday as 0, matching kDays; months count from 1, hence the minus one. The
  // result is 29 characters, well inside the 40-byte buffer.
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02ld:%02ld:%02lld GMT", kDays[weekday{day}.c_encoding()],
                static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1],
                static_cast<int>(date.year()), static_cast<long>(clock.hours().count()),
                static_cast<long>(clock.minutes().count()), static_cast<long long>(clock.seconds().count()));
  return text;
}

const std::string& current_http_date() {
  thread_local std::chrono::system_clock::time_point cached_second{};
  thread_local std::string cached_text;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The empty check covers the first call when now happens to equal the default (epoch) value. The
  // returned reference changes when this thread calls again in a later second.
  if (now != cached_second || cached_text.empty()) {
    cached_second = now;
    cached_text = format_http_date(now);
  }
  return cached_text;
}

}  // namespace varnu
