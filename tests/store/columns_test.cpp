// Lists and maps in TEXT columns: what is written, and what every kind of column value reads as.
#include "store/columns.h"

#include "core_fixture.h"

namespace ludra::store::testing {
namespace {

// Runs one-value SELECTs on the store's own connection, so the scanners get each SQLite storage
// class (NULL, integer, real, text, blob) as a row would give it.
class ColumnsTest : public CoreStoreTest {
 protected:
  // Scans the single value `select_expr` yields into a list and a map.
  std::pair<Status, StrList> ScanList(std::string_view select_expr) {
    StrList out;
    Status scanned;
    // The scanner's status is kept apart from the query's. The callback always returns success, so
    // a scan error comes back to the test instead of ending Query, and the query itself must still
    // succeed.
    auto st =
        s().DbForTest().Query("SELECT " + std::string(select_expr), {}, [&](Row& r) -> Status {
          scanned = ScanStrList(r, 0, out);
          return {};
        });
    EXPECT_TRUE(st) << st.error();
    // Gives the scanner's status and whatever it filled, so a test can check both the error and
    // the partial result.
    return {scanned, out};
  }
  // Same as ScanList, but into a JSONMap.
  std::pair<Status, JSONMap> ScanMap(std::string_view select_expr) {
    JSONMap out;
    Status scanned;
    auto st =
        s().DbForTest().Query("SELECT " + std::string(select_expr), {}, [&](Row& r) -> Status {
          scanned = ScanJSONMap(r, 0, out);
          return {};
        });
    EXPECT_TRUE(st) << st.error();
    return {scanned, out};
  }
};

TEST_F(ColumnsTest, ListValues) {
  struct Case {
    StrList in;
    std::string want;
  } cases[] = {
      {StrList{}, "[]"},
      {L({}), "[]"},
      {L({"can-code", "frontier"}), R"(["can-code","frontier"])"},
      {L({"<a&b>", "q\"uote"}), R"(["\u003ca\u0026b\u003e","q\"uote"])"},
  };
  for (const auto& c : cases) {
    auto v = StrListValue(c.in);
    ASSERT_TRUE(v) << c.want;
    EXPECT_EQ(*v, c.want);
  }
}

// The keys go in as b then a but must come out as a then b, so the encoded text is ordered by key,
// not by insertion.
TEST_F(ColumnsTest, MapValues) {
  JSONMap empty;
  JSONMap two;
  two["b"] = "2";
  two["a"] = "1";
  EXPECT_EQ(*JSONMapValue(empty), "{}");
  EXPECT_EQ(*JSONMapValue(two), R"({"a":"1","b":"2"})");
}

// Only a prefix of each error is checked. For text that fails to parse, the rest of the message
// comes from the JSON reader.
TEST_F(ColumnsTest, ListScans) {
  struct Case {
    std::string expr;
    std::vector<std::string> want;
    std::string error_prefix;  // empty when the scan succeeds
  } cases[] = {
      {"NULL", {}, ""},
      {"''", {}, ""},
      {"'[]'", {}, ""},
      {"'null'", {}, ""},
      {R"('["a","b"]')", {"a", "b"}, ""},
      {"CAST('[\"x\"]' AS BLOB)", {"x"}, ""},
      // The store's own form, read without the JSON reader, and its near misses, read with it.
      {R"('["a",""]')", {"a", ""}, ""},
      {"'[\"caf\xc3\xa9\"]'", {"caf\xc3\xa9"}, ""},
      {"CAST(X'5B22FF225D' AS TEXT)", {"\xef\xbf\xbd"}, ""},
      {R"('["a\u003cb","\\"]')", {"a<b", "\\"}, ""},
      {R"('[" a ", "b"]')", {" a ", "b"}, ""},
      {R"('["a"] x')", {"a"}, ""},
      {R"('["a",]')", {}, "unmarshal StrList: "},
      {R"('["a""b"]')", {}, "unmarshal StrList: "},
      {"12", {}, "store: cannot scan int64 into StrList"},
      {"1.5", {}, "store: cannot scan float64 into StrList"},
      {"'nope'", {}, "unmarshal StrList: "},
      {"'[1]'", {}, "unmarshal StrList: "},
      {"'{}'", {}, "unmarshal StrList: "},
  };
  // Each case either yields exactly `want` or fails with the stated prefix; a success never
  // carries a partial list.
  for (const auto& c : cases) {
    auto [st, list] = ScanList(c.expr);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(st) << c.expr << ": " << st.error();
      EXPECT_EQ(std::vector<std::string>(list), c.want) << c.expr;
      // A list read from a column is present: it goes on the wire as [], never null.
      EXPECT_TRUE(list.present()) << c.expr;
    } else {
      ASSERT_FALSE(st) << c.expr;
      EXPECT_EQ(st.error().message.substr(0, c.error_prefix.size()), c.error_prefix)
          << c.expr << ": " << st.error().message;
    }
  }
}

// A map's values must be strings: a number value such as {"n":1} is refused like a list, while
// NULL and '' read as an empty present map.
TEST_F(ColumnsTest, MapScans) {
  struct Case {
    std::string expr;
    size_t want_size;
    std::string error;  // prefix; empty when the scan succeeds
  } cases[] = {
      {"NULL", 0, ""},
      {"''", 0, ""},
      {"'{}'", 0, ""},
      {R"('{"os":"linux","gpu":"yes"}')", 2, ""},
      {"7", 0, "store: cannot scan int64 into JSONMap"},
      {"'[]'", 0, "unmarshal JSONMap: "},
      {R"('{"n":1}')", 0, "unmarshal JSONMap: "},
  };
  for (const auto& c : cases) {
    auto [st, map] = ScanMap(c.expr);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << c.expr << ": " << st.error();
      EXPECT_EQ(map.size(), c.want_size) << c.expr;
      EXPECT_TRUE(map.present()) << c.expr;
    } else {
      ASSERT_FALSE(st) << c.expr;
      EXPECT_EQ(st.error().message.substr(0, c.error.size()), c.error) << st.error().message;
    }
  }
}

// Contains compares whole elements with exact case, so a prefix or a different case never matches,
// and an empty list holds nothing.
TEST(ContainsTest, ExactAndCaseSensitive) {
  StrList caps = L({"can-code", "frontier"});
  EXPECT_TRUE(Contains(caps, "frontier"));
  EXPECT_FALSE(Contains(caps, "Frontier"));
  EXPECT_FALSE(Contains(caps, "front"));
  EXPECT_FALSE(Contains(StrList{}, "frontier"));
}

}  // namespace
}  // namespace ludra::store::testing
