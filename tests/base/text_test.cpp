#include "base/text.h"

#include <gtest/gtest.h>

namespace ludra::text {
namespace {

TEST(TextSpaceTest, UnicodeWhiteSpace) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', U'\u0085', U'\u00a0', U'\u1680',
                     U'\u2000', U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(is_space(c)) << std::hex << static_cast<uint32_t>(c);
  }
  // Separators some libraries count as space, and the zero-width ones, are not.
  for (char32_t c : {U'a', U'\0', U'\x1c', U'\x1f', U'\u180e', U'\u200b', U'\ufeff'}) {
    EXPECT_FALSE(is_space(c)) << std::hex << static_cast<uint32_t>(c);
  }
}

TEST(TextSpaceTest, TrimFieldsCollapse) {
  struct Case {
    std::string in;
    std::string trimmed;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"", "", {}},
      {" \t\n ", "", {}},
      {"one", "one", {"one"}},
      {"  a b \n", "a b", {"a", "b"}},
      {"\u00a0x\u3000", "x", {"x"}},
      {" a  b\tc\u2003d\u0085", "a  b\tc\u2003d", {"a", "b", "c", "d"}},
      {"x\u200b", "x\u200b", {"x\u200b"}},
      // Broken sequences next to a space at the end: kept, the space trimmed.
      {"a\x80\u2003", "a\x80", {"a\x80"}},
      {"\u2003\xe2\x80", "\xe2\x80", {"\xe2\x80"}},
      {"b\xe2\x80\x80\x83 ", "b\xe2\x80\x80\x83", {"b", "\x83"}},
      {"\xff a\xff"
       "b ",
       "\xff a\xff"
       "b",
       {"\xff",
        "a\xff"
        "b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_space(c.in), c.trimmed) << c.in;
    EXPECT_EQ(fields(c.in), c.fields) << c.in;
  }
  EXPECT_EQ(collapse_space("  many   spaces\n\there  "), "many spaces here");
  EXPECT_EQ(collapse_space("x\u00a0\u00a0y\u2028z"), "x y z");
  EXPECT_EQ(collapse_space(" \n "), "");
}

TEST(TextLowerTest, PerCodePoint) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"HeLLo-42", "hello-42"},
      {"\u00c0\u00c9\u00ce", "\u00e0\u00e9\u00ee"},
      {"\u0130", "i"},                               // dotted capital I: one code point, no dot
      {"\u03a3\u0391\u03a3", "\u03c3\u03b1\u03c3"},  // no final sigma
      {"\u212a", "k"},                               // Kelvin sign
      {"\u1e9e", "\u00df"},
      {"a\xff"
       "B",
       "a\uFFFDb"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_lower(c.in), c.want) << c.in;
  EXPECT_EQ(ascii_lower("ABC-xyz \u00c0"), "abc-xyz \u00c0");
}

// Names that look alike share a key; names that only resemble each other in some fonts do not.
TEST(TextNameTest, KeyJoinsWidthCaseAndCompatibilityForms) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"alice", "ALICE", true},
      {"alice", "\uff41\uff4c\uff49\uff43\uff45", true},  // full-width
      {"alice", " Alice\u3000", true},
      {"strasse", "Stra\u00dfe", true},                         // full case folding
      {"kevin@example.test", "\u212aevin@example.test", true},  // KELVIN SIGN
      {"\u00e9", "e\u0301", true},                              // composed and decomposed
      {"x\u00b2", "x2", true},                                  // superscript two
      {"alice", "al\u0131ce", false},                           // dotless i is a letter of its own
      {"alice", "alice2", false},
      {"bootstrap-admin", "bootstrap\u2010admin", false},  // a hyphen is not a hyphen-minus
  };
  for (const Case& c : cases) {
    EXPECT_EQ(name_key(c.a) == name_key(c.b), c.same) << c.a << " | " << c.b;
  }
  EXPECT_EQ(name_key("Alice"), "alice");
  // The stored, lower-cased form of a name has the name's key.
  for (std::string_view n : {"\u0130ris", "\u212aevin", "\uff21lice", "Stra\u00dfe"}) {
    EXPECT_EQ(name_key(to_lower(n)), name_key(n)) << n;
  }
}

TEST(TextNameTest, FaultNamesEveryCharacterThatDoesNotDrawAsItself) {
  struct Case {
    std::string name, fault;
  };
  const Case cases[] = {
      {"alice", ""},
      {"dana@example.test", ""},
      {"\u00e9l\u00e8ve-1_2.3", ""},
      {"bootstrap\u2011admin", ""},  // a dash: looks alike, but no hidden character
      {std::string("alice\0evil", 10), "holds U+0000, a control character"},
      {"a\tb", "holds U+0009, a control character"},
      {"a\x7f", "holds U+007F, a control character"},
      {"bootstrap-admin\u200b", "holds U+200B, a format character"},
      {"\u202eadmin", "holds U+202E, a format character"},
      {"\ufeffadmin", "holds U+FEFF, a format character"},
      {"two words", "holds U+0020, a separator character"},
      {"a\u00a0b", "holds U+00A0, a separator character"},
      {"a\u2028b", "holds U+2028, a separator character"},
      {"a\xff"
       "b",
       "holds bytes that are not UTF-8"},
      // Bidirectional embeddings and isolates, and the other zero-width characters.
      {"\u202animda", "holds U+202A, a format character"},
      {"x\u2066y", "holds U+2066, a format character"},
      {"x\u2069", "holds U+2069, a format character"},
      {"x\u200dy", "holds U+200D, a format character"},
      {"x\u2060y", "holds U+2060, a format character"},
      {"x\u180ey", "holds U+180E, a format character"},
      {"\x1b[2Jx", "holds U+001B, a control character"},
      {"x\u0085", "holds U+0085, a control character"},
      {"x\u3000y", "holds U+3000, a separator character"},
      // Blanks that Unicode files as symbols or letters, yet draw nothing.
      {"alice\u2800", "holds U+2800, an invisible character"},
      {"\u3164", "holds U+3164, an invisible character"},
      {"a\u115f", "holds U+115F, an invisible character"},
      {"a\u1160", "holds U+1160, an invisible character"},
      {"a\uffa0", "holds U+FFA0, an invisible character"},
      {"a\u034fb", "holds U+034F, an invisible character"},
      {"a\ufe0fb", "holds U+FE0F, an invisible character"},
      // Stand-ins for some other character, and code points no font draws.
      {"bootstrap-admin\ufffc", "holds U+FFFC, a stand-in for another character"},
      {"x\ufffdy", "holds U+FFFD, a stand-in for another character"},
      {"x\ue000", "holds U+E000, a private-use character"},
      {"x\U000F0001", "holds U+F0001, a private-use character"},
      {"x\u0378", "holds U+0378, an unassigned code point"},
      {"x\U00050000", "holds U+50000, an unassigned code point"},
      {"x\ufdd0", "holds U+FDD0, a noncharacter"},
      {"x\uffff", "holds U+FFFF, a noncharacter"},
      {"x\U0010FFFF", "holds U+10FFFF, a noncharacter"},
      // Visible letters of other scripts, and ordinary Hangul, stay names; so do marks, numbers,
      // punctuation and symbols that draw.
      {"\ud55c\uae00", ""},
      {"\u2801x", ""},
      {"jose\u0301", ""},
      {"\u00bd-\u216b", ""},
      {"\u00a9\u20ac\U0001F600", ""},
      {"o'brien_(x)", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(name_fault(c.name), c.fault) << c.name;
  }
  // Token and worker labels may hold ASCII blanks between characters, and nothing else of the
  // kind.
  EXPECT_EQ(name_fault("runner join", true), "");
  EXPECT_EQ(name_fault("a  b", true), "");
  EXPECT_EQ(name_fault(" lead", true), "holds U+0020, a separator character");
  EXPECT_EQ(name_fault("trail ", true), "holds U+0020, a separator character");
  EXPECT_EQ(name_fault("a\u00a0b", true), "holds U+00A0, a separator character");
  EXPECT_EQ(name_fault("a \u2800", true), "holds U+2800, an invisible character");
}

// The name an account gets from an address is the address with A-Z lower-cased; an address that
// another rule of lower-casing or normalising reads otherwise would take another's name key.
TEST(TextNameTest, AddressFaultNamesWhatReadsAsAnotherAddress) {
  struct Case {
    std::string address, fault;
  };
  const Case cases[] = {
      {"kurtp1@example.test", ""},
      {"Kurt.P1@Example.TEST", ""},
      {"  dana@example.test ", ""},
      {"jos\u00e9@example.test", ""},
      {"user@b\u00fccher.example", ""},
      {"\u212aurtp1@example.test", "holds U+212A, which reads as \"k\""},
      {"\u0130ris@example.test", "holds U+0130, which reads as \"i\""},
      {"kim@\u0130nfo.test", "holds U+0130, which reads as \"i\""},
      {"lee\uff20example.test", "holds U+FF20, which reads as \"@\""},
      {"\uff41nn@example.test", "holds U+FF41, which reads as \"a\""},
      {"JOS\u00c9@example.test", "holds U+00C9, which reads as \"\u00e9\""},
      {"stra\u00dfe@example.test", "holds U+00DF, which reads as \"ss\""},
      {"kurt\u00adp1@example.test", "holds U+00AD, which reads as nothing"},
      // Each character is plain alone; together they compose into another form.
      {"jose\u0301@example.test",
       "is not in the form it is compared in (\"jos\u00e9@example.test\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(address_fault(c.address), c.fault) << c.address;
  }
}

TEST(TextParseTest, ParseBool) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto r = parse_bool(s);
    ASSERT_TRUE(r) << s;
    EXPECT_TRUE(*r) << s;
  }
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto r = parse_bool(s);
    ASSERT_TRUE(r) << s;
    EXPECT_FALSE(*r) << s;
  }
  for (const char* s : {"", "yes", "TRue", "2", " true"}) EXPECT_FALSE(parse_bool(s)) << s;
  EXPECT_EQ(parse_bool("yes").error().message,
            R"(strconv.ParseBool: parsing "yes": invalid syntax)");
}

TEST(TextParseTest, Atoi) {
  struct Ok {
    std::string in;
    int64_t want;
  };
  const Ok oks[] = {
      {"0", 0},
      {"42", 42},
      {"-42", -42},
      {"+7", 7},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const Ok& c : oks) {
    auto r = atoi(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  struct Bad {
    std::string in;
    std::string want;
  };
  const Bad bads[] = {
      {"", R"(strconv.Atoi: parsing "": invalid syntax)"},
      {"+", R"(strconv.Atoi: parsing "+": invalid syntax)"},
      {"-", R"(strconv.Atoi: parsing "-": invalid syntax)"},
      {" 1", R"(strconv.Atoi: parsing " 1": invalid syntax)"},
      {"1_000", R"(strconv.Atoi: parsing "1_000": invalid syntax)"},
      {"0x10", R"(strconv.Atoi: parsing "0x10": invalid syntax)"},
      {"1.5", R"(strconv.Atoi: parsing "1.5": invalid syntax)"},
      {"--1", R"(strconv.Atoi: parsing "--1": invalid syntax)"},
      {"9223372036854775808", R"(strconv.Atoi: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809",
       R"(strconv.Atoi: parsing "-9223372036854775809": value out of range)"},
      // The overflow is met before the stray letter.
      {"99999999999999999999x",
       R"(strconv.Atoi: parsing "99999999999999999999x": value out of range)"},
      {"12a\n", R"(strconv.Atoi: parsing "12a\n": invalid syntax)"},
  };
  for (const Bad& c : bads) {
    auto r = atoi(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message, c.want);
    EXPECT_EQ(r.error().code, Errc::bad_input);
  }
}

TEST(TextParseTest, ParseUintTakesNoSign) {
  EXPECT_EQ(parse_uint("12").value(), 12u);
  EXPECT_EQ(parse_uint("18446744073709551615").value(), UINT64_MAX);
  EXPECT_EQ(parse_uint("18446744073709551616").error().message,
            R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)");
  for (const char* s : {"", "+1", "-1", "1 "}) {
    auto r = parse_uint(s);
    ASSERT_FALSE(r) << s;
    EXPECT_EQ(r.error().message,
              "strconv.ParseUint: parsing \"" + std::string(s) + "\": invalid syntax");
  }
}

}  // namespace
}  // namespace ludra::text
