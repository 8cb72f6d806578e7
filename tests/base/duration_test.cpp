/*
 * Tests parsing, formatting and rounding of signed nanosecond durations. parse reads numbers with
 * optional sign and fraction, each with a unit, joined in sequence, and rejects anything else with
 * a bad_input error quoting the text. format writes the shortest form using the unit letters, and
 * the RoundTrips test requires parse to read every formatted value back exactly. round goes to the
 * nearest multiple with halves away from zero, saturating at the int64 bounds.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace ludra::duration {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// The int64 limits bound every representable duration in nanoseconds.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(DurationParseTest, Accepts) {
  struct Case {
    std::string in;
    Nanos want;
  };
  // A sign applies to the whole string, so "-2m3.4s" is -(120000 + 3400) ms. Units may repeat in
  // any order: "10.5s4m" is 10500 + 240000 = 250500 ms. Fractions may lack either side of the
  // point. Both int64 extremes parse exactly.
  const Case cases[] = {
      {"0", Nanos{0}},
      {"-0", Nanos{0}},
      {"+0", Nanos{0}},
      {"0s", Nanos{0}},
      {"5s", seconds{5}},
      {"+5s", seconds{5}},
      {"-5s", seconds{-5}},
      {"-2m", minutes{-2}},
      {"5.6s", milliseconds{5600}},
      {"5.s", seconds{5}},
      {".5s", milliseconds{500}},
      {"1.004s", milliseconds{1004}},
      {"100.00100s", microseconds{100001000}},
      {"2ns", Nanos{2}},
      {"11us", microseconds{11}},
      {"12\u00b5s", microseconds{12}},  // micro sign
      {"12\u03bcs", microseconds{12}},  // Greek mu
      {"300ms", milliseconds{300}},
      {"15m", minutes{15}},
      {"16h", hours{16}},
      {"1.5h", minutes{90}},
      {"1h30m", minutes{90}},
      {"10.5s4m", milliseconds{250500}},
      {"-2m3.4s", milliseconds{-123400}},
      {"1h2m3s4ms5us6ns", Nanos{3723004005006}},
      {"0.3333333333333333333h", minutes{20}},
      {"9223372036854775807ns", Nanos{kMax}},
      {"9223372036854775.807us", Nanos{kMax}},
      {"-9223372036854775808ns", Nanos{kMin}},
      {"-2562047h47m16.854775808s", Nanos{kMin}},
      {"0.830103483285477580700h", Nanos{2988372539827}},
  };
  for (const Case& c : cases) {
    auto r = parse(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error();
    EXPECT_EQ(r->count(), c.want.count()) << c.in;
  }
}

TEST(DurationParseTest, Refuses) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A unit may not be followed by trailing text, and whitespace is refused before or inside a
  // value. A number with no unit is refused, except the bare "0", as is any unknown unit, which is
  // quoted raw. One nanosecond past either int64 bound is refused, and so is 3000000h, which
  // passes the maximum of about 2562047h.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1h ", R"(time: unknown unit "h " in duration "1h ")"},
      {" 1h", R"(time: invalid duration " 1h")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1h5", R"(time: missing unit in duration "1h5")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"2 s", R"(time: unknown unit " s" in duration "2 s")"},
      {"1.5x", R"(time: unknown unit "x" in duration "1.5x")"},
      {"3\u00e9", R"(time: unknown unit "\xc3\xa9" in duration "3\xc3\xa9")"},
      {"\xff"
       "1s",
       R"(time: invalid duration "\xff1s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
  };
  for (const Case& c : cases) {
    auto r = parse(c.in);
    ASSERT_FALSE(r) << c.in << " gave " << r->count();
    EXPECT_EQ(r.error().message, c.want);
    EXPECT_EQ(r.error().code, Errc::bad_input);
  }
}

TEST(DurationFormatTest, UnitLetters) {
  struct Case {
    Nanos in;
    std::string want;
  };
  // Values under 1µs print in ns, under 1ms in µs with the micro sign, and under 1s in ms. From
  // one second on the output is h, m and s, and once a larger unit appears the smaller ones show
  // even when zero, as in "2m0s". Fractions drop trailing zeros, so 1500ns prints as "1.5µs".
  const Case cases[] = {
      {Nanos{0}, "0s"},
      {Nanos{1}, "1ns"},
      {Nanos{100}, "100ns"},
      {Nanos{1000}, "1\u00b5s"},
      {Nanos{1500}, "1.5\u00b5s"},
      {Nanos{1100}, "1.1\u00b5s"},
      {microseconds{2200}, "2.2ms"},
      {milliseconds{850}, "850ms"},
      {milliseconds{1234}, "1.234s"},
      {seconds{45}, "45s"},
      {minutes{2}, "2m0s"},
      {seconds{245}, "4m5s"},
      {milliseconds{245001}, "4m5.001s"},
      {hours{1}, "1h0m0s"},
      {hours{24}, "24h0m0s"},
      {milliseconds{18367001}, "5h6m7.001s"},
      {minutes{8} + Nanos{1}, "8m0.000000001s"},
      {minutes{-2}, "-2m0s"},
      {Nanos{-1500}, "-1.5\u00b5s"},
      {Nanos{kMax}, "2562047h47m16.854775807s"},
      {Nanos{kMin}, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(format(c.in), c.want) << c.in.count();
}

TEST(DurationFormatTest, RoundTrips) {
  // Every formatted value, including both extremes and a negative one, must parse back to the same
  // count.
  for (int64_t n : {int64_t{1}, int64_t{999}, int64_t{1500}, int64_t{123456789},
                    int64_t{3723004005006}, kMax, kMin, int64_t{-60000000000}}) {
    auto r = parse(format(Nanos{n}));
    ASSERT_TRUE(r) << n;
    EXPECT_EQ(r->count(), n);
  }
}

TEST(DurationRoundTest, HalvesAwayFromZero) {
  struct Case {
    Nanos d;
    Nanos m;
    Nanos want;
  };
  // A multiple of zero or less returns d unchanged. For kMax by 2^62, the nearest multiple is
  // 2^63, which overflows, so the result saturates at kMax. kMin is not a multiple of 3 and its
  // nearest multiple lies below it, so the result stays at kMin.
  const Case cases[] = {
      {milliseconds{1499}, seconds{1}, seconds{1}},
      {milliseconds{1500}, seconds{1}, seconds{2}},
      {milliseconds{2500}, seconds{1}, seconds{3}},  // std::chrono::round would give 2s
      {milliseconds{-1500}, seconds{1}, seconds{-2}},
      {milliseconds{-1499}, seconds{1}, seconds{-1}},
      {seconds{7}, Nanos{0}, seconds{7}},
      {seconds{7}, seconds{-1}, seconds{7}},
      {Nanos{kMax}, Nanos{int64_t{1} << 62}, Nanos{kMax}},  // saturates
      {Nanos{kMin}, Nanos{3}, Nanos{kMin}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(round(c.d, c.m).count(), c.want.count()) << c.d.count() << " by " << c.m.count();
  }
}

}  // namespace
}  // namespace ludra::duration
