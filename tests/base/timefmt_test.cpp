#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <tuple>

#include "base/scoped_tz.h"

namespace ludra::timefmt {
namespace {

using ludra::testing::ScopedTz;

constexpr int64_t kFeb2009 = 1234567890;  // Fri, 13 Feb 2009 23:31:30 UTC
constexpr int64_t kJul2009 = 1246449600;  // Wed, 01 Jul 2009 12:00:00 UTC

TEST(TimefmtTest, UtcLayouts) {
  EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http_date(kFeb2009), "Fri, 13 Feb 2009 23:31:30 GMT");
  EXPECT_EQ(http_date(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(rfc3339_utc(kFeb2009), "2009-02-13T23:31:30Z");
  EXPECT_EQ(rfc3339_utc(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_day(kFeb2009), "2009-02-13");
}

// The calendar arithmetic agrees with the C library field by field, across leap days, year and
// century ends and times before 1970.
TEST(TimefmtTest, UtcFieldsMatchTheCLibrary) {
  for (int64_t t : {int64_t{0}, int64_t{-1}, int64_t{-86400 * 365}, kFeb2009, int64_t{951782399},
                    int64_t{951782400}, int64_t{978307199}, int64_t{978307200}, int64_t{4107542399},
                    int64_t{4107542400}, int64_t{1798761599}, int64_t{253402300799}}) {
    const auto tt = static_cast<std::time_t>(t);
    std::tm want{};
    ASSERT_NE(gmtime_r(&tt, &want), nullptr);
    const std::tm got = utc_tm(t);
    EXPECT_EQ(std::make_tuple(got.tm_year, got.tm_mon, got.tm_mday, got.tm_hour, got.tm_min,
                              got.tm_sec, got.tm_wday, got.tm_yday),
              std::make_tuple(want.tm_year, want.tm_mon, want.tm_mday, want.tm_hour, want.tm_min,
                              want.tm_sec, want.tm_wday, want.tm_yday))
        << t;
  }
  // Within one second the date is the same text; the next second gets its own.
  EXPECT_EQ(http_date(kFeb2009), http_date(kFeb2009));
  EXPECT_EQ(http_date(kFeb2009 + 1), "Fri, 13 Feb 2009 23:31:31 GMT");
}

TEST(TimefmtTest, LocalLayoutsCarryTheZone) {
  ScopedTz tz("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(rfc1123_local(kFeb2009), "Fri, 13 Feb 2009 18:31:30 EST");
  EXPECT_EQ(rfc1123_local(kJul2009), "Wed, 01 Jul 2009 08:00:00 EDT");
  EXPECT_EQ(http_date(kFeb2009), "Fri, 13 Feb 2009 23:31:30 GMT");  // unaffected
  ScopedTz east("JST-9");
  EXPECT_EQ(rfc1123_local(kFeb2009), "Sat, 14 Feb 2009 08:31:30 JST");
  EXPECT_EQ(local_day(kFeb2009), "2009-02-14");
  EXPECT_EQ(local_datetime(kFeb2009), "2009-02-14 08:31:30");
  EXPECT_EQ(utc_day(kFeb2009), "2009-02-13");
}

TEST(TimefmtTest, ParsesHttpDates) {
  struct Case {
    std::string in;
    int64_t want;
  };
  const Case cases[] = {
      {"Fri, 13 Feb 2009 23:31:30 GMT", kFeb2009},
      {"Friday, 13-Feb-09 23:31:30 GMT", kFeb2009},
      {"Fri Feb 13 23:31:30 2009", kFeb2009},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"fri, 13 FEB 2009 23:31:30 GMT", kFeb2009},  // names ignore case
      {"Mon, 13 Feb 2009 23:31:30 GMT", kFeb2009},  // the weekday is not checked
      {"Fri, 13 Feb 2009 3:31:30 GMT", kFeb2009 - 20 * 3600},
  };
  for (const Case& c : cases) {
    auto r = parse_http_date(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  for (const char* bad :
       {"", "Fri, 13 Feb 2009 23:31:30 UTC", "Fri, 13 Feb 2009 23:31:30 GMT ",
        "Fri, 3 Feb 2009 23:31:30 GMT", "Fri, 30 Feb 2009 00:00:00 GMT",
        "Thu, 29 Feb 2001 00:00:00 GMT", "Fri, 13 Feb 2009 24:00:00 GMT",
        "Fri, 13 Feb 2009 23:60:00 GMT", "Fri, 13 Feb 2009 23:31:60 GMT",
        "Fri, 13 Foo 2009 23:31:30 GMT", "Fri, 13 Feb 09 23:31:30 GMT", "2009-02-13T23:31:30Z"}) {
    auto r = parse_http_date(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, Errc::bad_input);
  }
}

TEST(TimefmtTest, FormatThenParse) {
  for (int64_t t : {int64_t{0}, kFeb2009, kJul2009, int64_t{4102444799}}) {
    EXPECT_EQ(parse_http_date(http_date(t)).value(), t);
  }
}

}  // namespace
}  // namespace ludra::timefmt
