#include "base/utf8.h"

#include <gtest/gtest.h>

namespace ludra::utf8 {
namespace {

TEST(Utf8Test, Decode) {
  struct Case {
    std::string in;
    char32_t cp;
    int size;
    bool valid;
  };
  const Case cases[] = {
      {"a", U'a', 1, true},
      {"\xc3\xa9", U'é', 2, true},
      {"\xe2\x80\xa8", 0x2028, 3, true},
      {"\xf0\x9f\x98\x80", 0x1F600, 4, true},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      {"\xef\xbf\xbd", kReplacement, 3, true},
      {"\x80", kReplacement, 1, false},          // stray continuation byte
      {"\xc0\xaf", kReplacement, 1, false},      // overlong '/'
      {"\xc1\xbf", kReplacement, 1, false},      // overlong
      {"\xe0\x80\xaf", kReplacement, 1, false},  // overlong, three bytes
      {"\xf0\x80\x80\xaf", kReplacement, 1, false},
      {"\xed\xa0\x80", kReplacement, 1, false},      // surrogate U+D800
      {"\xed\xbf\xbf", kReplacement, 1, false},      // surrogate U+DFFF
      {"\xf4\x90\x80\x80", kReplacement, 1, false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", kReplacement, 1, false},
      {"\xe2\x82", kReplacement, 1, false},  // cut short
      {"\xf0\x9f\x98", kReplacement, 1, false},
      {"\xc3"
       "a",
       kReplacement, 1, false},
      {"\xff", kReplacement, 1, false},
  };
  for (const auto& c : cases) {
    Rune r = decode(c.in);
    EXPECT_EQ(r.cp, c.cp) << testing::PrintToString(c.in);
    EXPECT_EQ(r.size, c.size) << testing::PrintToString(c.in);
    EXPECT_EQ(r.valid, c.valid) << testing::PrintToString(c.in);
  }
}

TEST(Utf8Test, ToValidValidAndCount) {
  struct Case {
    std::string in;
    std::string want;
    size_t runes;
  };
  const Case cases[] = {
      {"", "", 0},
      {"plain", "plain", 5},
      {"é😀", "é😀", 2},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b",
       3},
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd", 2},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 3},
      {"x\xf0\x9f\x98", "x\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 4},
      // Longer texts, where plain ASCII is counted in whole words.
      {"0123456789abcdef!", "0123456789abcdef!", 17},
      {"abcdefg\xc3\xa9"
       "abcdefgh",
       "abcdefg\xc3\xa9"
       "abcdefgh",
       16},
      {"abcdefghijklmno\xff"
       "pqrstuvwxyz",
       "abcdefghijklmno\xef\xbf\xbd"
       "pqrstuvwxyz",
       27},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_valid(c.in), c.want) << testing::PrintToString(c.in);
    EXPECT_EQ(valid(c.in), c.in == c.want) << testing::PrintToString(c.in);
    EXPECT_EQ(rune_count(c.in), c.runes) << testing::PrintToString(c.in);
    EXPECT_TRUE(valid(to_valid(c.in)));
  }
}

TEST(Utf8Test, Append) {
  struct Case {
    char32_t cp;
    std::string want;
  };
  const Case cases[] = {
      {U'a', "a"},
      {0xE9, "\xc3\xa9"},
      {0x20AC, "\xe2\x82\xac"},
      {0x1F600, "\xf0\x9f\x98\x80"},
      {0xD800, "\xef\xbf\xbd"},
      {0x110000, "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    std::string out;
    append(out, c.cp);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace ludra::utf8
