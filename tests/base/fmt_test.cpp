/*
 * Tests the text helpers. quote turns a string into a double-quoted literal, visible escapes only
 * controls and direction-changing runes, and list brackets words. g prints doubles in the shortest
 * %g-like form. pad_right and cut_bytes measure by runes, while cut_bytes_raw cuts by bytes.
 */
#include "base/fmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ludra::fmt {
namespace {

TEST(FmtQuoteTest, EscapesLikeTheTexts) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"it's", R"("it's")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"h\u00e9llo \u4e16\u754c", "\"h\u00e9llo \u4e16\u754c\""},
      {"e\u0301", "\"e\u0301\""},             // combining mark is printable
      {"\U0001F600", "\"\U0001F600\""},       // symbol
      {"\uFFFD", "\"\uFFFD\""},               // a real U+FFFD is printable
      {"\xff", R"("\xff")"},                  // each invalid byte on its own
      {"a\xc3", R"("a\xc3")"},                // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\u0085", R"("\u0085")"},
      {"\u00a0", R"("\u00a0")"},  // no-break space is not U+0020
      {"\u200b", R"("\u200b")"},
      {"\u2028", R"("\u2028")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},  // private use
      {"\u0378", R"("\u0378")"},  // unassigned
      {"\U000E0001", R"("\U000e0001")"},
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(FmtVisibleTest, ShowsControlCharactersAndNothingElse) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text, \\ and \"quotes\"", "plain text, \\ and \"quotes\""},
      {"\x1b[2J\x1b[H", R"(\x1b[2J\x1b[H)"},
      {"\x1b]0;pwned\x07", R"(\x1b]0;pwned\x07)"},
      {"row\nforged\tcell\r", R"(row\x0aforged\x09cell\x0d)"},
      {std::string("nul\x00"
                   "del\x7f",
                   8),
       R"(nul\x00del\x7f)"},
      {"\u009b31m \u0085", R"(\u009b31m \u0085)"},  // C1 controls as runes
      {"\x9b\x80", R"(\x9b\x80)"},                  // lone bytes an 8-bit terminal obeys
      {"caf\u00e9 \u4e16 \U0001F600 \u00a0", "caf\u00e9 \u4e16 \U0001F600 \u00a0"},
      {"cut inside \xe4\xb8", "cut inside \xe4\xb8"},  // a byte cut stays as it was
      {"\xff\xfe", "\xff\xfe"},
      {"\u202Enimda-partstoob", R"(\u202enimda-partstoob)"},  // bidirectional controls
      {"a\u2066b\u2069c\u200f\u061c", R"(a\u2066b\u2069c\u200f\u061c)"},
      {"\u200d\u2028", "\u200d\u2028"},  // other format and separator runes move nothing
  };
  for (const Case& c : cases) EXPECT_EQ(visible(c.in), c.want) << quote(c.in);
}

// Lines::keep lets newline and tab through but still escapes the carriage return and the escape
// byte.
TEST(FmtVisibleTest, KeepsLinesWhenAsked) {
  EXPECT_EQ(visible("line one\n\tline two\x1b[2J\r", Lines::keep),
            "line one\n\tline two\\x1b[2J\\x0d");
  EXPECT_EQ(visible("\u202e\n", Lines::keep), "\\u202e\n");
}

// Words are joined by single spaces, so two empty words print as "[ ]".
TEST(FmtListTest, Brackets) {
  EXPECT_EQ(list({}), "[]");
  EXPECT_EQ(list({"a"}), "[a]");
  EXPECT_EQ(list({"a", "b", "c"}), "[a b c]");
  EXPECT_EQ(list({"", ""}), "[ ]");
}

// Exponent form starts at 1e+06 (1234567 prints as 1.234567e+06) and below 1e-04 (0.00001 prints
// as 1e-05). The exponent has at least two digits, infinities carry a sign, and NaN has none.
TEST(FmtGTest, DefaultFloatForm) {
  struct Case {
    double in;
    std::string want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {5, "5"},
      {-3, "-3"},
      {0, "0"},
      {-0.0, "-0"},
      {100, "100"},
      {2.5, "2.5"},
      {-0.5, "-0.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
      {12345.678, "12345.678"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {123456789, "1.23456789e+08"},
      {1.5e21, "1.5e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(g(c.in), c.want) << c.want;
}

// Width counts runes, not bytes: the two CJK runes take two of four columns, and an invalid byte
// counts as one. Text already as wide as the width or wider comes back unchanged.
TEST(FmtPadTest, PadsByRunes) {
  struct Case {
    std::string in;
    size_t width;
    std::string want;
  };
  const Case cases[] = {
      {"ab", 5, "ab   "},
      {"\u65e5\u672c", 4, "\u65e5\u672c  "},
      {"toolong", 3, "toolong"},
      {"exact", 5, "exact"},
      {"", 2, "  "},
      {"\xff", 2, "\xff "},  // an invalid byte takes one column
  };
  for (const Case& c : cases) EXPECT_EQ(pad_right(c.in, c.width), c.want) << c.want;
}

// max bounds the bytes kept before the suffix, and the cut backs off to a rune boundary. "héllo"
// with max 3 keeps h and é (three bytes); with max 2 it keeps only h. Text within max gets no
// suffix, and max 0 leaves only the suffix.
TEST(FmtCutTest, CutsAtRuneBoundaries) {
  struct Case {
    std::string in;
    size_t max;
    std::string suffix;
    std::string want;
  };
  const Case cases[] = {
      {"hello", 10, "\u2026", "hello"},
      {"hello", 5, "...", "hello"},
      {"hello world", 5, "...", "hello..."},
      {"h\u00e9llo", 2, "\u2026", "h\u2026"},
      {"h\u00e9llo", 3, "\u2026", "h\u00e9\u2026"},
      {"\u65e5\u672c\u8a9e", 4, "", "\u65e5"},
      {"\xff\xfe"
       "ab",
       1, ".", "\xff."},
      {"abc", 0, "...", "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(cut_bytes(c.in, c.max, c.suffix), c.want) << c.want;
}

// The raw form cuts at the byte count even inside a rune: four bytes keep the first three-byte
// rune and one byte of the second.
TEST(FmtCutTest, RawCutSplitsRunes) {
  EXPECT_EQ(cut_bytes_raw("\u65e5\u672c\u8a9e", 4, "\u2026"), "\u65e5\xe6\u2026");
  EXPECT_EQ(cut_bytes_raw("short", 5, "\u2026"), "short");
}

}  // namespace
}  // namespace ludra::fmt
