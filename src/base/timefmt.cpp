/*
 * Formats Unix seconds as HTTP dates, RFC 1123 in the local zone, RFC 3339 in UTC and calendar
 * days, and parses the three HTTP date forms back. UTC fields come from std::chrono calendar
 * arithmetic, and local fields from localtime_r after a one-time tzset. Both results are turned
 * into text by the same small zero-padding helpers. Parsing walks a layout of reference-time
 * tokens along the value, fills a struct tm and converts it with timegm.
 */
#include "base/timefmt.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "base/fmt.h"
#include "base/text.h"

namespace ludra::timefmt {
namespace {

// Fixed English names: strftime's %a and %b follow the locale, HTTP does not.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void ensure_tz() {
  // call_once makes tzset run only once, even when several threads format their first local time
  // together; localtime_r is not required to read TZ by itself.
  static std::once_flag once;
  std::call_once(once, [] { tzset(); });
}

std::string two(int v) {
  char b[16];
  // At least two digits; a value past 99 is printed whole, not cut.
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

std::string year(const std::tm& t) {
  char b[16];
  // Four digits with leading zeros, so year 5 prints as 0005.
  std::snprintf(b, sizeof b, "%04d", t.tm_year + 1900);
  return b;
}

std::string day_text(const std::tm& t) {
  return year(t) + "-" + two(t.tm_mon + 1) + "-" + two(t.tm_mday);
}

std::string clock_text(const std::tm& t) {
  return two(t.tm_hour) + ":" + two(t.tm_min) + ":" + two(t.tm_sec);
}

// "Mon, 02 Jan 2006 15:04:05 " without the zone.
std::string rfc1123_head(const std::tm& t) {
  // The arrays are indexed by tm_wday, 0 to 6 from Sunday, and tm_mon, 0 to 11, the ranges that
  // utc_tm and local_tm produce.
  return std::string(kDays[t.tm_wday]) + ", " + two(t.tm_mday) + " " +
         std::string(kMonths[t.tm_mon]) + " " + year(t) + " " + clock_text(t) + " ";
}

// Index of the name that s starts with (ignoring ASCII case), consuming it; -1 when none.
template <size_t N>
int take_name(std::string_view& s, const std::array<std::string_view, N>& names) {
  // The first name in array order that matches wins, and the case of the value is not kept: "mon"
  // and "MON" both give 1.
  for (size_t i = 0; i < N; ++i) {
    if (s.size() >= names[i].size() &&
        text::ascii_equal_fold(s.substr(0, names[i].size()), names[i])) {
      s.remove_prefix(names[i].size());
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool digit_at(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// One or two digits (exactly two when fixed); -1 when absent.
int take_num(std::string_view& s, bool fixed) {
  if (!digit_at(s, 0)) return -1;
  // Example: "7:" with fixed false gives 7 and leaves ":"; with fixed true it fails. A third digit
  // is left in place, so "123" gives 12 and leaves "3".
  if (!digit_at(s, 1)) {
    if (fixed) return -1;
    int v = s[0] - '0';
    s.remove_prefix(1);
    return v;
  }
  int v = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return v;
}

bool leap(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int days_in(int month0, int y) {
  // Gregorian leap rule: 2000 and 2024 have a 29 February, 1900 and 2100 do not.
  constexpr int kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month0 == 1 && leap(y) ? 29 : kLen[month0];
}

// Parses value against a layout written with the reference-time tokens Monday, Mon, Jan, 2006,
// 06, 02, _2, 15, 04 and 05; any other layout text must match literally.
bool parse_layout(std::string_view layout, std::string_view value, std::tm& t) {
  t = std::tm{};
  int y = -1;
  // substr clamps at the end of the layout, so a short remainder simply fails the comparison
  // instead of being read past.
  auto starts = [&](std::string_view tok) { return layout.substr(0, tok.size()) == tok; };
  while (!layout.empty()) {
    int v = 0;
    // "Monday" must be tried before "Mon", which is its prefix.
    if (starts("Monday")) {
      layout.remove_prefix(6);
      // Weekday names are only checked as names and are not stored.
      v = take_name(value, kLongDays);
    } else if (starts("Mon")) {
      layout.remove_prefix(3);
      v = take_name(value, kDays);
    } else if (starts("Jan")) {
      layout.remove_prefix(3);
      v = t.tm_mon = take_name(value, kMonths);
    } else if (starts("2006")) {
      layout.remove_prefix(4);
      for (size_t i = 0; i < 4; ++i) {
        if (!digit_at(value, i)) return false;
      }
      // All four digits were checked just before, so stoi cannot throw here.
      y = std::stoi(std::string(value.substr(0, 4)));
      value.remove_prefix(4);
    } else if (starts("06")) {
      layout.remove_prefix(2);
      v = take_num(value, true);
      // Two-digit years pivot at 69: "69" is 1969 and "68" is 2068. When take_num fails the year
      // is set anyway, but the v < 0 test below ends the parse.
      y = v >= 69 ? 1900 + v : 2000 + v;
    } else if (starts("02") || starts("_2")) {
      const bool fixed = layout[0] == '0';
      layout.remove_prefix(2);
      // "_2" takes a space-padded day. In asctime's "Jan  2" the layout's literal blank consumes
      // one space and this step the other, then one or two digits follow.
      if (!fixed && !value.empty() && value[0] == ' ') value.remove_prefix(1);
      v = t.tm_mday = take_num(value, fixed);
    } else if (starts("15")) {
      layout.remove_prefix(2);
      v = t.tm_hour = take_num(value, false);
      // Hours take one or two digits, so "9" reads as 9; minutes and seconds below need exactly
      // two.
      if (v > 23) return false;
    } else if (starts("04") || starts("05")) {
      const bool minute = layout[1] == '4';
      layout.remove_prefix(2);
      v = take_num(value, true);
      if (v > 59) return false;
      (minute ? t.tm_min : t.tm_sec) = v;
    } else {
      // Any other layout byte must appear in the value unchanged.
      if (value.empty() || value[0] != layout[0]) return false;
      layout.remove_prefix(1);
      value.remove_prefix(1);
    }
    // v stays 0 for literal bytes and for the four-digit year, so only name and number tokens can
    // fail here.
    if (v < 0) return false;
  }
  // Text left over in the value, or a layout without a year, fails that layout.
  if (!value.empty() || y < 0) return false;
  // Rejects days the month does not have, such as 29 February 2001, using the month that "Jan"
  // parsed.
  if (t.tm_mday < 1 || t.tm_mday > days_in(t.tm_mon, y)) return false;
  t.tm_year = y - 1900;
  return true;
}

}  // namespace

std::tm utc_tm(int64_t unix_seconds) {
  // Calendar arithmetic rather than gmtime_r, which takes the C library's one time-zone lock on
  // every call: the frame dates every answer, so that lock would be taken by every request.
  using namespace std::chrono;
  const sys_seconds at{seconds(unix_seconds)};
  // floor rather than truncation, so times before 1970 land on the right day: -1 is 1969-12-31
  // 23:59:59.
  const sys_days day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss clock{at - day};
  std::tm t{};
  t.tm_year = static_cast<int>(ymd.year()) - 1900;
  t.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  t.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  t.tm_hour = static_cast<int>(clock.hours().count());
  t.tm_min = static_cast<int>(clock.minutes().count());
  t.tm_sec = static_cast<int>(clock.seconds().count());
  // c_encoding counts Sunday as 0, the same as tm_wday.
  t.tm_wday = static_cast<int>(weekday(day).c_encoding());
  t.tm_yday = static_cast<int>((day - sys_days{ymd.year() / January / 1}).count());
  return t;
}

std::tm local_tm(int64_t unix_seconds) {
  ensure_tz();
  const auto tt = static_cast<std::time_t>(unix_seconds);
  std::tm t{};
  localtime_r(&tt, &t);
  return t;
}

std::string http_date(int64_t unix_seconds) {
  // Answers within one second carry the same date: each thread keeps the last one it made.
  thread_local int64_t last = -1;
  thread_local std::string text;
  // The empty check covers a first call with unix_seconds == -1. Without it, that call would match
  // the initial last value and return an empty text.
  if (unix_seconds != last || text.empty()) {
    text = rfc1123_head(utc_tm(unix_seconds)) + "GMT";
    last = unix_seconds;
  }
  return text;
}

std::string rfc1123_local(int64_t unix_seconds) {
  const std::tm t = local_tm(unix_seconds);
  // tm_zone and tm_gmtoff are fields of the BSD and glibc struct tm; ISO C does not define them.
  std::string zone = t.tm_zone != nullptr ? t.tm_zone : "";
  if (zone.empty()) {
    // A zone without an abbreviation shows its offset instead.
    const long off = t.tm_gmtoff;
    const long abs = off < 0 ? -off : off;
    // Example: an offset of 19800 seconds gives 5 hours and 330 % 60 = 30 minutes, "+0530"; an
    // offset of -18000 gives "-0500".
    zone = std::string(off < 0 ? "-" : "+") + two(static_cast<int>(abs / 3600)) +
           two(static_cast<int>(abs / 60 % 60));
  }
  return rfc1123_head(t) + zone;
}

std::string rfc3339_utc(int64_t unix_seconds) {
  const std::tm t = utc_tm(unix_seconds);
  return day_text(t) + "T" + clock_text(t) + "Z";
}

std::string utc_day(int64_t unix_seconds) { return day_text(utc_tm(unix_seconds)); }

std::string local_day(int64_t unix_seconds) { return day_text(local_tm(unix_seconds)); }

std::string local_datetime(int64_t unix_seconds) {
  const std::tm t = local_tm(unix_seconds);
  return day_text(t) + " " + clock_text(t);
}

Result<int64_t> parse_http_date(std::string_view s) {
  constexpr std::string_view kLayouts[] = {
      "Mon, 02 Jan 2006 15:04:05 GMT",
      "Monday, 02-Jan-06 15:04:05 GMT",
      "Mon Jan _2 15:04:05 2006",
  };
  for (std::string_view layout : kLayouts) {
    std::tm t{};
    // Layouts are tried in order and the first full match wins. timegm reads the fields as UTC.
    if (parse_layout(layout, s, t)) return static_cast<int64_t>(timegm(&t));
  }
  return fail(Error::bad_input("invalid HTTP date " + fmt::quote(s)));
}

}  // namespace ludra::timefmt
