#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/text.h"

namespace ludra::json {
namespace {

struct Inner {
  std::string name;
  int64_t n = 0;
  static constexpr auto json_fields() {
    return std::tuple{field("name", &Inner::name), field("n", &Inner::n)};
  }
};

struct Task {
  std::string id;
  int priority = 0;
  double cost = 0;
  bool done = false;
  List<std::string> tags;
  Map<int> counts;
  std::vector<Inner> parts;
  std::optional<Inner> parent;
  std::string note;
  Raw extra;
  static constexpr auto json_fields() {
    return std::tuple{field("id", &Task::id),
                      field("priority", &Task::priority),
                      field("cost", &Task::cost),
                      field("done", &Task::done),
                      field("tags", &Task::tags),
                      field("counts", &Task::counts),
                      field("parts", &Task::parts),
                      field("parent", &Task::parent),
                      field_omitempty("note", &Task::note),
                      field_omitempty("extra", &Task::extra)};
  }
};

struct Ints {
  int i = 0;
  int8_t i8 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  bool b = false;
  std::string s;
  double d = 0;
  static constexpr auto json_fields() {
    return std::tuple{field("i", &Ints::i),     field("i8", &Ints::i8),   field("u32", &Ints::u32),
                      field("i64", &Ints::i64), field("u64", &Ints::u64), field("b", &Ints::b),
                      field("s", &Ints::s),     field("d", &Ints::d)};
  }
};

TEST(JsonWriterTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"é ✓ 😀", "\"é ✓ 😀\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD passes as it is
      {"a\xff"
       "b",
       R"("a\ufffdb")"},                                      // a stray byte
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // a sequence cut short: one per byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.want) << c.want;
    Writer w;
    w.string(c.in);
    EXPECT_EQ(w.str(), c.want);
    EXPECT_FALSE(w.failed());
  }
}

TEST(JsonWriterTest, Doubles) {
  struct Case {
    double in;
    std::string want;
  };
  const Case cases[] = {
      {10, "10"},
      {2.5, "2.5"},
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {-3.25, "-3.25"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {1e100, "1e+100"},
      {123456789.125, "123456789.125"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_double(c.in), c.want);
    Writer w;
    w.number(c.in);
    EXPECT_EQ(w.str(), c.want);
  }
}

TEST(JsonWriterTest, NanAndInfinityWriteNullAndFail) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    Writer w;
    w.begin_array();
    w.number(d);
    w.end_array();
    EXPECT_EQ(w.str(), "[null]");
    EXPECT_TRUE(w.failed());
    Inner ok_record;
    Task t;
    t.cost = d;
    EXPECT_FALSE(try_encode(t));
    EXPECT_TRUE(try_encode(ok_record));
  }
}

Task sample_task() {
  Task t;
  t.id = "t-1";
  t.priority = -2;
  t.cost = 2.5;
  t.done = true;
  t.tags = List<std::string>{"b", "a"};
  t.counts = Map<int>{{"zeta", 1}, {"Alpha", 2}, {"alpha", 3}, {"\xc3\xa9", 4}};
  t.parts = {{"p", 1}, {"q", 2}};
  t.parent = Inner{"root", 7};
  return t;
}

TEST(JsonWriterTest, RecordsInFieldOrderMapsByBytes) {
  EXPECT_EQ(encode(sample_task()),
            R"({"id":"t-1","priority":-2,"cost":2.5,"done":true,"tags":["b","a"],)"
            R"("counts":{"Alpha":2,"alpha":3,"zeta":1,"é":4},)"
            R"("parts":[{"name":"p","n":1},{"name":"q","n":2}],"parent":{"name":"root","n":7}})");
}

TEST(JsonWriterTest, PresenceAndOmitEmpty) {
  Task t;  // lists and maps absent, optional empty, omit-empty fields left out
  EXPECT_EQ(encode(t), R"({"id":"","priority":0,"cost":0,"done":false,"tags":null,"counts":null,)"
                       R"("parts":[],"parent":null})");
  t.tags = List<std::string>::Empty();
  t.counts = Map<int>::Empty();
  t.note = "n";
  t.extra.text = R"( { "k" : [ 1 , "<" ] } )";
  EXPECT_EQ(encode(t), R"({"id":"","priority":0,"cost":0,"done":false,"tags":[],"counts":{},)"
                       R"("parts":[],"parent":null,"note":"n","extra":{"k":[1,"\u003c"]}})");
  t.tags.set_absent();
  EXPECT_NE(encode(t).find(R"("tags":null)"), std::string::npos);
}

TEST(JsonWriterTest, IntegerLimits) {
  Ints v;
  v.i64 = std::numeric_limits<int64_t>::min();
  v.u64 = std::numeric_limits<uint64_t>::max();
  v.i8 = -128;
  EXPECT_EQ(encode(v), R"({"i":0,"i8":-128,"u32":0,"i64":-9223372036854775808,)"
                       R"("u64":18446744073709551615,"b":false,"s":"","d":0})");
}

TEST(JsonWriterTest, IndentedForm) {
  EXPECT_EQ(encode_indent(Map<int>{}), "null");
  EXPECT_EQ(encode(as_array(List<int>{})), "[]");  // an answer that is always an array
  EXPECT_EQ(encode(List<int>::Empty()), "[]");
  Map<int> empty = Map<int>::Empty();
  EXPECT_EQ(encode_indent(empty), "{}");
  EXPECT_EQ(encode_indent(std::vector<int>{}), "[]");
  Task t;
  t.tags = List<std::string>::Empty();
  t.parts = {{"p", 1}};
  t.extra.text = R"({"a":[],"b":{"c":[1,2]}})";
  EXPECT_EQ(encode_indent(t),
            "{\n"
            "  \"id\": \"\",\n"
            "  \"priority\": 0,\n"
            "  \"cost\": 0,\n"
            "  \"done\": false,\n"
            "  \"tags\": [],\n"
            "  \"counts\": null,\n"
            "  \"parts\": [\n"
            "    {\n"
            "      \"name\": \"p\",\n"
            "      \"n\": 1\n"
            "    }\n"
            "  ],\n"
            "  \"parent\": null,\n"
            "  \"extra\": {\n"
            "    \"a\": [],\n"
            "    \"b\": {\n"
            "      \"c\": [\n"
            "        1,\n"
            "        2\n"
            "      ]\n"
            "    }\n"
            "  }\n"
            "}");
}

TEST(JsonWriterTest, RawTextCompactedAndEscaped) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"( [ "a\"b<" , 1.50 , true , "\u003c " ] )", R"(["a\"b\u003c",1.50,true,"\u003c\u2028"])"},
      {"\"bad\xff\"", R"("bad\ufffd")"},
      {" ", "null"},
      {"\"abc", "\"abc"},  // cut text must not read past its end
      {"\"a\\", "\"a\\"},
      {"]]}", "]]}"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.raw(c.in);
    EXPECT_EQ(w.str(), c.want);
  }
}

TEST(JsonWriterTest, HandBuiltDocument) {
  Writer w;
  w.begin_object();
  w.key("ok");
  w.boolean(true);
  w.end_object();
  EXPECT_EQ(w.str(), R"({"ok":true})");

  auto tree = parse(R"({"b":[1,2.5,"x",null,false],"a":{"<":1e-7}})");
  ASSERT_TRUE(tree);
  EXPECT_EQ(encode(*tree), R"({"a":{"\u003c":1e-7},"b":[1,2.5,"x",null,false]})");
}

// Reader ------------------------------------------------------------------------------------------

TEST(JsonParseTest, Errors) {
  struct Case {
    std::string in;
    std::string want;  // the whole message, or a part of it when partial
    bool partial;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input", false},
      {" \t\r\n", "unexpected end of JSON input", false},
      {R"({"id":)", "unexpected end of JSON input", false},
      {"[1,2", "unexpected end of JSON input", false},
      {R"("abc)", "unexpected end of JSON input", false},
      {"tru", "unexpected end of JSON input", false},
      {"1.", "unexpected end of JSON input", false},
      {R"({"a" 1})", "parse error at line 1, column 6", true},
      {"[1,x]", "invalid literal", true},
      {"{'a':1}", "parse error at line 1, column 2", true},
      {"\"a\x01\"", "parse error", true},
      {"1e400", "number overflow", true},
      {std::string(100000, '['), "exceeded max depth", false},
      {std::string(600, '{'), "parse error", true},  // a key must come first
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_FALSE(v) << c.in.substr(0, 20);
    EXPECT_EQ(v.error().code, Errc::bad_input);
    if (c.partial)
      EXPECT_NE(v.error().message.find(c.want), std::string::npos) << v.error().message;
    else
      EXPECT_EQ(v.error().message, c.want) << c.in.substr(0, 20);
    EXPECT_EQ(v.error().message.find("[json.exception"), std::string::npos);
  }
}

TEST(JsonParseTest, FirstValueOnlyAndCleanedText) {
  struct Case {
    std::string in;
    std::string want;  // re-encoded
  };
  const Case cases[] = {
      {R"({"a":1} trailing {)", R"({"a":1})"},
      {"[1] [2]", "[1]"},
      {"  \"x\"\n\nignored", R"("x")"},
      {std::string("{}\x00\xff", 4), "{}"},
      {std::string(511, '[') + std::string(511, ']'),
       std::string(511, '[') + std::string(511, ']')},
      {"\"a\xff\xfe"
       "b\"",
       "\"a\xef\xbf\xbd\xef\xbf\xbd"
       "b\""},                                // bad bytes read as U+FFFD
      {R"("\ud83d\ude00")", "\"😀\""},         // a pair stays a pair
      {R"("x\ud83d")", "\"x\xef\xbf\xbd\""},  // cut between the halves
      {R"("\ude00\ud83dy")", "\"\xef\xbf\xbd\xef\xbf\xbdy\""},
      {R"("\\ud800")", R"("\\ud800")"},          // an escaped backslash, not an escape
      {R"({"k":"v","k":"w"})", R"({"k":"w"})"},  // the last repeated key wins
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_TRUE(v) << c.in.substr(0, 30) << ": " << v.error();
    EXPECT_EQ(encode(*v), c.want);
  }
  auto deep = parse(std::string(513, '[') + std::string(513, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "exceeded max depth");
}

TEST(JsonParseTest, WholeRefusesAnythingAfterTheValue) {
  struct Case {
    std::string in;
    bool ok;
  };
  const Case cases[] = {
      {R"({"a":1})", true},
      {" \t\r\n{\"a\":1} \t\r\n", true},
      {"\"a\xff\"\n", true},  // bad bytes are cleaned, not refused
      {R"({"a":1} junk)", false},
      {R"({"a":1}{"a":2})", false},
      {"[1] [2]", false},
      {"1 2", false},
      {std::string("{}\x00", 3), false},
      {std::string("{}\x00junk", 7), false},
      {std::string("\"a\x00\"", 4), false},
      {"{}\v", false},  // JSON's white space is only blank, tab, CR and LF
      {"", false},
  };
  for (const auto& c : cases) {
    auto v = parse_whole(c.in);
    EXPECT_EQ(v.has_value(), c.ok) << ::testing::PrintToString(c.in);
    if (!v) {
      EXPECT_EQ(v.error().code, Errc::bad_input);
      EXPECT_EQ(v.error().message.find("[json.exception"), std::string::npos);
    }
  }
}

TEST(JsonParseTest, HostileInputsNeverCrash) {
  const std::string inputs[] = {
      std::string("\x00", 1),
      std::string("{\"a\x00\":1}", 9),
      "\xff\xfe\xfd",
      "\xef\xbb\xbf{}",
      "{\"a\":[1,2,{\"b\":",
      "99999999999999999999999999999999999999",
      "-99999999999999999999999999999999999999",
      "1e99999",
      "-",
      "0x10",
      "[" + std::string(10000, '-') + "]",
      "\"\\u12\"",
      "\"\\uZZZZ\"",
      "\"\\",
      std::string(200000, '{'),
      std::string(50000, '[') + "\xff",
      "{\"a\":1,}",
      "[,]",
      "nulll",
  };
  for (const auto& in : inputs) {
    auto v = parse(in);
    Task t;
    auto st = decode(in, t);
    if (!v) {
      EXPECT_FALSE(st);
    }
    SUCCEED();
  }
}

// Type and value alike, all the way down (nlohmann's == takes 1 and 1u and 1.0 for one value).
bool SameTree(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !SameTree(*ia, *ib)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!SameTree(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_number_float()) {  // bit for bit: -0.0 is not 0.0
    const double x = a.get<double>(), y = b.get<double>();
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  return a == b;
}

// Strings are read in runs rather than byte by byte; whatever the text, the tree is the one
// nlohmann's own reader builds from it, with every number of the same kind.
TEST(JsonParseTest, EveryFormReadsAsNlohmannReadsIt) {
  std::string big;
  const char* const marks[] = {"\"", "\\", "\n", "\t", "/", "é", "€", "\x01", "😀"};
  for (size_t i = 0; big.size() < (3 << 20); ++i) big += std::string(4099, 'b') + marks[i % 9];
  const std::string big_text = Value(big).dump();  // escapes and UTF-8 throughout
  const std::string texts[] = {
      R"({"a":1,"b":-1,"c":0,"d":-0,"e":1.5,"f":-0.0,"g":1e5,"h":1E-5,"i":2.5e+3})",
      R"([18446744073709551615, -9223372036854775808, 9223372036854775807, 0.1, 123456789.125])",
      R"([true,false,null,"",[],{},[[]],[{}],{"x":{}}])",
      R"("\" \\ \/ \b \f \n \r \t \u0041 \u00e9 \u20ac \ud83d\ude00 \u0000 é € 😀")",
      "  \t\r\n{ \"k\" : [ 1 , 2 ] , \"k2\" :\"v\" }  \r\n",
      R"({"same":1,"same":2,"Same":3})",
      "\"\x7f\"",
      R"({"brief":"plain text and nothing to escape in it at all, long enough to pass eight"})",
      std::string(500, '[') + std::string(500, ']'),
      "[" + std::string(1000, ' ') + "]",
      big_text,
      R"({"brief":)" + big_text + R"(,"type":"plain","n":[1,2,3]})",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    const Value want = Value::parse(text);
    for (bool whole : {false, true}) {
      auto got = whole ? parse_whole(text) : parse(text);
      ASSERT_TRUE(got) << got.error();
      EXPECT_TRUE(SameTree(*got, want)) << got->dump().substr(0, 200);
    }
  }
  // Forms the quick reader leaves to nlohmann's: still read, and read the same.
  const std::pair<std::string, std::string> left[] = {
      {"\xef\xbb\xbf{\"a\":1}", R"({"a":1})"},             // a byte order mark
      {"18446744073709551616", "1.8446744073709552e+19"},  // past 64 bits: a double
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"1e-400", "0.0"},
  };
  for (const auto& [text, dumped] : left) {
    auto got = parse(text);
    ASSERT_TRUE(got) << text << ": " << got.error();
    EXPECT_EQ(got->dump(), dumped);
  }
}

// A member left out is checked as closely as one built: a fault in it fails the whole text.
TEST(JsonParseTest, MembersLeftOutAreCheckedToo) {
  static constexpr std::string_view kKeep[] = {"model"};
  const std::string long_run(100, 'x');
  const std::pair<std::string, bool> cases[] = {
      {R"({"skip":")" + long_run + R"(\n\u00e9","model":"m"})", true},
      {R"({"skip":")" + long_run + R"(\q","model":"m"})", false},
      {R"({"skip":")" + long_run + "\x01" + R"(","model":"m"})", false},
      {R"({"skip":")" + long_run + R"(\ude00","model":"m"})", true},  // mended to U+FFFD
      {R"({"skip":[1,{"a":")" + long_run + R"("}],"model":"m"})", true},
      {R"({"skip":[1,{"a":")" + long_run + R"("],"model":"m"})", false},
  };
  for (const auto& [text, ok] : cases) {
    SCOPED_TRACE(text);
    auto got = parse_keeping(text, true, kKeep);
    ASSERT_EQ(got.has_value(), ok) << (got ? got->dump() : got.error().message);
    if (ok) {
      EXPECT_EQ(got->dump(), R"({"model":"m"})");
    }
  }
}

TEST(JsonDecodeTest, KeysNullsAndPresence) {
  Task t = sample_task();
  ASSERT_TRUE(decode(R"({"ID":"folded","id":"exact","PRIORITY":9,"unknown":{"x":[1]},)"
                     R"("cost":null,"tags":null,"counts":{},"Parent":{"NAME":"p2"}})",
                     t));
  EXPECT_EQ(t.id, "exact");
  EXPECT_EQ(t.priority, 9);
  EXPECT_EQ(t.cost, 2.5);  // null leaves a scalar as it is
  EXPECT_TRUE(t.done);     // missing key leaves the field
  EXPECT_FALSE(t.tags.present());
  EXPECT_TRUE(t.counts.present());
  EXPECT_TRUE(t.counts.empty());
  ASSERT_TRUE(t.parent);
  EXPECT_EQ(t.parent->name, "p2");
  EXPECT_EQ(t.parent->n, 7);

  Task u;
  ASSERT_TRUE(decode(R"({"tags":[],"parts":[{"n":3}],"parent":null,"extra":{"z":1, "a":"<"}})", u));
  EXPECT_TRUE(u.tags.present());
  EXPECT_TRUE(u.tags.empty());
  ASSERT_EQ(u.parts.size(), 1u);
  EXPECT_EQ(u.parts[0].n, 3);
  EXPECT_FALSE(u.parent);
  EXPECT_EQ(u.extra.text, R"({"a":"\u003c","z":1})");
}

TEST(JsonDecodeTest, TypeErrors) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"({"i":"3"})", R"(json: cannot unmarshal string into field "i" of type int)"},
      {R"({"i":1.0})", R"(json: cannot unmarshal number 1.0 into field "i" of type int)"},
      {R"({"i":1e2})", R"(json: cannot unmarshal number 100.0 into field "i" of type int)"},
      {R"({"i":12.5})", R"(json: cannot unmarshal number 12.5 into field "i" of type int)"},
      {R"({"i":2147483648})",
       R"(json: cannot unmarshal number 2147483648 into field "i" of type int)"},
      {R"({"i":-2147483649})",
       R"(json: cannot unmarshal number -2147483649 into field "i" of type int)"},
      {R"({"i8":128})", R"(json: cannot unmarshal number 128 into field "i8" of type int)"},
      {R"({"u32":-1})", R"(json: cannot unmarshal number -1 into field "u32" of type uint)"},
      {R"({"u32":4294967296})",
       R"(json: cannot unmarshal number 4294967296 into field "u32" of type uint)"},
      {R"({"i64":9223372036854775808})",
       R"(json: cannot unmarshal number 9223372036854775808 into field "i64" of type int)"},
      {R"({"u64":18446744073709551616})",
       R"(json: cannot unmarshal number 18446744073709551616.0 into field "u64" of type uint)"},
      {R"({"i":true})", R"(json: cannot unmarshal bool into field "i" of type int)"},
      {R"({"b":1})", R"(json: cannot unmarshal number into field "b" of type bool)"},
      {R"({"b":"true"})", R"(json: cannot unmarshal string into field "b" of type bool)"},
      {R"({"s":5})", R"(json: cannot unmarshal number into field "s" of type string)"},
      {R"({"s":["a"]})", R"(json: cannot unmarshal array into field "s" of type string)"},
      {R"({"d":"1"})", R"(json: cannot unmarshal string into field "d" of type number)"},
      {R"([1])", R"(json: cannot unmarshal array into value of type object)"},
  };
  for (const auto& c : cases) {
    Ints v;
    auto st = decode(c.in, v);
    ASSERT_FALSE(st) << c.in;
    EXPECT_EQ(st.error().code, Errc::bad_input);
    EXPECT_EQ(st.error().message, c.want);
  }
  Task t;
  auto st = decode(R"({"tags":"a"})", t);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, R"(json: cannot unmarshal string into field "tags" of type array)");
  st = decode(R"({"parts":[{"n":"x"}]})", t);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, R"(json: cannot unmarshal string into field "n" of type int)");
}

TEST(JsonDecodeTest, IntegerBoundsAccepted) {
  auto v =
      decode_as<Ints>(R"({"i":-2147483648,"i8":127,"u32":4294967295,"i64":-9223372036854775808,)"
                      R"("u64":18446744073709551615,"b":true,"s":"é","d":7})");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->i, std::numeric_limits<int>::min());
  EXPECT_EQ(v->i8, 127);
  EXPECT_EQ(v->u32, 4294967295u);
  EXPECT_EQ(v->i64, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(v->u64, std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(v->b);
  EXPECT_EQ(v->d, 7);
}

TEST(JsonDecodeTest, RoundTripIsStable) {
  Task with_extra = sample_task();
  with_extra.note = "a\nb<c>";
  with_extra.extra.text = R"({"k":[1,2.5,"s"]})";
  Task empty_present;
  empty_present.tags = List<std::string>::Empty();
  empty_present.counts = Map<int>::Empty();
  for (const Task& original : {sample_task(), with_extra, Task{}, empty_present}) {
    const std::string first = encode(original);
    auto back = decode_as<Task>(first);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(encode(*back), first);
    EXPECT_EQ(encode_indent(*back), encode_indent(original));
  }
}

TEST(JsonDecodeTest, KeyFold) {
  EXPECT_TRUE(text::ascii_equal_fold("AlertPct", "alertpct"));
  EXPECT_FALSE(text::ascii_equal_fold("alertPct", "alertPc"));
  EXPECT_FALSE(text::ascii_equal_fold("\xc3\xa9", "\xc3\x89"));  // ASCII only
  Value obj = Value::object();
  obj["Name"] = 1;
  obj["name"] = 2;
  ASSERT_NE(find_key(obj, "name"), nullptr);
  EXPECT_EQ(*find_key(obj, "name"), 2);
  EXPECT_EQ(*find_key(obj, "NAME"), 1);
  EXPECT_EQ(find_key(obj, "nam"), nullptr);
  EXPECT_EQ(find_key(Value::array(), "name"), nullptr);
}

}  // namespace
}  // namespace ludra::json

namespace ludra::json {
namespace {

// Reading a record builds only the members it has fields for; whatever the text, the record and
// the error are those of reading the whole tree.
TEST(JsonDecodeTest, ARecordReadsAsFromTheWholeTree) {
  const std::string deep_unknown = "{\"zz\":" + std::string(600, '[') + std::string(600, ']') + "}";
  const std::string deep_kept = "{\"parts\":" + std::string(600, '[') + std::string(600, ']') + "}";
  const std::string inputs[] = {
      R"({"id":"t1","priority":3,"zz":{"a":[1,2,{"id":"no"}],"b":"x"},"parts":[{"name":"p","n":2,"q":[1]}]})",
      R"({"ID":"upper","id":"exact","Priority":4})",
      R"({"Id":"first fold","iD":"second fold"})",
      R"({"id":"a","id":"last wins","cost":1.5,"tags":["x"],"counts":{"k":1}})",
      R"({"other":{"id":"nested is not top"},"parent":{"name":"up","n":1,"id":"x"}})",
      R"({"skip":[1,2,{"x":[true,false,null]}],"done":true,"extra":{"raw":[1]}})",
      R"({"skip":[1,2,}],"id":"x"})",
      R"({"skip":"\ud800 lone","id":"after"})",
      "{\"skip\":\"\xff\xfe bad bytes\",\"id\":\"after\"}",
      R"({"skip":1} trailing)",
      R"({"skip":{"a":1},"id":)",
      R"({"id":"x","priority":"not a number","zz":1})",
      R"({"zz":{"id":1},"priority":2.5})",
      R"([{"id":"array root"}])",
      R"("a string")",
      R"(null)",
      deep_unknown,
      deep_kept,
  };
  for (const std::string& text : inputs) {
    SCOPED_TRACE(text.substr(0, 120));
    for (bool whole : {true, false}) {
      Task from_tree;
      Status tree_st;
      auto tree = whole ? parse_whole(text) : parse(text);
      if (tree) {
        tree_st = read_value(*tree, from_tree, "");
      } else {
        tree_st = std::unexpected(tree.error());
      }
      Task pruned;
      Status pruned_st = whole ? decode_whole(text, pruned) : decode(text, pruned);
      ASSERT_EQ(pruned_st.has_value(), tree_st.has_value()) << "whole=" << whole;
      if (!tree_st) {
        EXPECT_EQ(pruned_st.error().message, tree_st.error().message) << "whole=" << whole;
        continue;
      }
      EXPECT_EQ(encode(pruned), encode(from_tree)) << "whole=" << whole;
    }
  }
}

// Two fields that read one key (a field and its alias).
struct Aliased {
  std::string a;
  std::string also_a;
  std::optional<Inner> inner;
  static constexpr auto json_fields() {
    return std::tuple{field("a", &Aliased::a), field("a", &Aliased::also_a),
                      field("inner", &Aliased::inner)};
  }
};

// A decode moves the strings out of the tree it built: each field still gets its value, also
// when two fields read the same key, and in records within the record.
TEST(JsonDecodeTest, StringsTakenFromTheTreeReachEveryFieldThatReadsThem) {
  const std::string large(1 << 20, 'x');
  const struct {
    std::string text;
    std::string a;
    std::string inner_name;
  } cases[] = {
      {R"({"a":"text","inner":{"name":"n","n":1}})", "text", "n"},
      {R"({"A":"folded"})", "folded", ""},
      {"{\"a\":\"" + large + "\",\"inner\":{\"name\":\"" + large + "\"}}", large, large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    Aliased out;
    ASSERT_TRUE(decode(c.text, out));
    EXPECT_EQ(out.a, c.a);
    EXPECT_EQ(out.also_a, c.a);
    EXPECT_EQ(out.inner ? out.inner->name : "", c.inner_name);
  }
}

// n empty objects in an array: about 110 bytes of tree for every 3 bytes of text.
std::string EmptyObjects(size_t n) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) s += i == 0 ? "{}" : ",{}";
  return s + "]";
}

TEST(JsonBudgetTest, TheReaderBuildsAtMostItsBudgetOfValues) {
  struct Case {
    std::string name;
    std::string text;
    size_t budget;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"array of empty objects within", EmptyObjects(99), 100, true},  // the array and 99
      {"array of empty objects past", EmptyObjects(100), 100, false},
      {"scalars count too", "[1,2,3,4]", 4, false},
      {"nested containers count", R"({"a":{"b":[]}})", 3, true},
      {"the default budget", EmptyObjects(kMaxValues), kMaxValues, false},
      {"under the default", EmptyObjects(kMaxValues - 1), kMaxValues, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool whole : {true, false}) {
      auto v = whole ? parse_whole(c.text, c.budget) : parse(c.text, c.budget);
      ASSERT_EQ(v.has_value(), c.ok) << (v ? "" : v.error().message);
      if (!v) {
        EXPECT_EQ(v.error().code, Errc::bad_input);
        EXPECT_EQ(v.error().message, "JSON holds more values than " + std::to_string(c.budget) +
                                         " (the most read here)");
      }
    }
  }
  // A record builds only its fields: members it does not read cost nothing, however many values
  // they hold; a field it reads is held to the budget.
  Task t;
  EXPECT_TRUE(decode(R"({"zz":)" + EmptyObjects(5000) + R"(,"id":"x"})", t, 10));
  EXPECT_EQ(t.id, "x");
  auto refused = decode(R"({"tags":)" + EmptyObjects(5000) + "}", t, 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "JSON holds more values than 10 (the most read here)");
  // A syntax error after the budget ran out still reads as the budget.
  EXPECT_FALSE(decode_as<std::vector<Task>>(EmptyObjects(kMaxValues) + "x"));
}

TEST(ObjectTextTest, MembersAreFoundAsTheirTextAndOnlyKeptOnesBuilt) {
  static constexpr std::string_view kKeep[] = {"model"};
  const std::string text =
      "{ \"z\" : [ {\"b\":1, \"a\":\"}]\\\"\"} ] , \"model\":\"m\",\"n\":1.50,\"e\\u0073c\":null,"
      "\"Model\":{\"x\":true},\"z\":\"last\", \"t\":[[],{}] }";
  auto o = ObjectText::read(text, true, kKeep);
  ASSERT_TRUE(o) << o.error().message;
  EXPECT_EQ(o->member("z"), "\"last\"");  // a key given twice keeps its last value
  EXPECT_EQ(o->member("n"), "1.50");      // numbers as they came
  EXPECT_EQ(o->member("esc"), "null");    // keys decoded
  EXPECT_EQ(o->member("t"), "[[],{}]");
  EXPECT_EQ(o->member("MODEL"), std::nullopt);
  EXPECT_EQ(o->member_folded("MODEL"), "{\"x\":true}");  // no exact key: the first folded one
  EXPECT_EQ(o->member_folded("model"), "\"m\"");
  EXPECT_EQ(o->kept().dump(), R"({"Model":{"x":true},"model":"m"})");
  std::vector<std::string> keys;
  for (const auto& [k, v] : o->members()) keys.emplace_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Model", "esc", "model", "n", "t", "z"}));

  auto items = [](std::string_view text, size_t most) {
    std::vector<std::string_view> seen;
    for_each_item(text, [&](std::string_view item) {
      seen.push_back(item);
      return seen.size() < most;
    });
    return seen;
  };
  EXPECT_EQ(items(R"([ {"a":"]"} , null,[1,[2]],"x" ])", 10),
            (std::vector<std::string_view>{R"({"a":"]"})", "null", "[1,[2]]", "\"x\""}));
  EXPECT_EQ(items(R"([1,2,3])", 2), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_TRUE(items("[ ]", 10).empty());

  // Invalid UTF-8 is passed on mended, as the reader reads it.
  auto mended = ObjectText::read("{\"a\":\"\xff\"}", true, {});
  ASSERT_TRUE(mended);
  EXPECT_EQ(mended->member("a"), "\"\xef\xbf\xbd\"");

  // Errors read as the reader's; null is an object with no members; other values are refused.
  struct Bad {
    std::string text;
    std::string error;
  };
  const std::vector<Bad> bad = {
      {"", "unexpected end of JSON input"},
      {R"({"a":1} x)", ""},
      {R"([1])", "json: cannot unmarshal array into value of type object"},
      {R"({"model":)" + EmptyObjects(20) + "}",
       "JSON holds more values than 10 (the most read here)"},
      {R"({"a":0,"b":0,"c":0,"d":0,"e":0,"f":0,"g":0,"h":0,"i":0,"j":0,"k":0})",
       "JSON holds more values than 10 (the most read here)"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    auto r = ObjectText::read(b.text, true, kKeep, 10);
    ASSERT_FALSE(r);
    if (!b.error.empty()) {
      EXPECT_EQ(r.error().message, b.error);
    }
  }
  auto null = ObjectText::read("null", true, kKeep);
  ASSERT_TRUE(null);
  EXPECT_TRUE(null->kept().is_null());
  EXPECT_TRUE(null->members().empty());
  // What is only passed on costs nothing of the budget.
  EXPECT_TRUE(ObjectText::read(R"({"messages":)" + EmptyObjects(5000) + "}", true, kKeep, 10));
}

}  // namespace
}  // namespace ludra::json
