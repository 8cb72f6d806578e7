// Time layouts of the system's texts: HTTP dates, RFC 1123 with the local zone's abbreviation,
// RFC 3339 in UTC and calendar days. Times are Unix seconds.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ludra::timefmt {

// Broken-down time in UTC and in the local zone (the zone is read from TZ once, on first use).
std::tm utc_tm(int64_t unix_seconds);
std::tm local_tm(int64_t unix_seconds);

// "Mon, 02 Jan 2006 15:04:05 GMT": the date of HTTP headers and cookies.
std::string http_date(int64_t unix_seconds);

// "Mon, 02 Jan 2006 15:04:05 MST" in local time with the zone's abbreviation.
std::string rfc1123_local(int64_t unix_seconds);

// "2006-01-02T15:04:05Z".
std::string rfc3339_utc(int64_t unix_seconds);

// "2006-01-02" of the UTC day.
std::string utc_day(int64_t unix_seconds);

// "2006-01-02" and "2006-01-02 15:04:05" in local time.
std::string local_day(int64_t unix_seconds);
std::string local_datetime(int64_t unix_seconds);

// An HTTP date in any of the three forms HTTP allows: "Mon, 02 Jan 2006 15:04:05 GMT",
// "Monday, 02-Jan-06 15:04:05 GMT" and "Mon Jan _2 15:04:05 2006" (asctime, UTC).
[[nodiscard]] Result<int64_t> parse_http_date(std::string_view s);

}  // namespace ludra::timefmt
