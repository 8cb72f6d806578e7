/*
 * Checks how diagnostic entries are cleaned, stored, listed and encoded. ScrubDetail is tested
 * alone on a table of inputs. DiagTest then goes through a fresh store: AppendDiag writes entries,
 * ListDiag reads them back and Ids reduces each answer to its ids, in the order ListDiag returned
 * them. The last test fixes the JSON key order of a single entry.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/core_fixture.h"
#include "store/store.h"

namespace ludra::store {
namespace {

using testing::CoreStoreTest;

TEST(ScrubDetailTest, JoinsWhiteSpaceAndCutsAt240Bytes) {
  const std::string a240(240, 'a');
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Each case runs through ScrubDetail alone, so white space is joined before the 240-byte cut is
  // measured: the "240 bytes after joining" case starts at 242 bytes and still comes back whole.
  const Case cases[] = {
      {"runs of blanks", "  exit\tcode  1\r\n\nafter   retry ", "exit code 1 after retry"},
      {"unicode white space", "a\u00a0\u3000b\u2028c\u0085d", "a b c d"},
      {"blank only", " \t\n ", ""},
      {"empty", "", ""},
      {"exactly 240 bytes", a240, a240},
      {"240 bytes after joining", " " + a240.substr(0, 120) + "\n\n" + a240.substr(0, 119) + " ",
       a240.substr(0, 120) + " " + a240.substr(0, 119)},
      {"241 bytes", a240 + "b", a240 + "\u2026"},
      // The cut counts bytes: a two-byte letter across byte 240 keeps only its first byte.
      {"letter split at the cut", std::string(239, 'a') + "\u00e9xyz",
       std::string(239, 'a') + "\xc3" + "\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ScrubDetail(c.in), c.want);
  }
  // The cut keeps 240 bytes and adds the three-byte ellipsis, so 5000 bytes come back as 243.
  EXPECT_EQ(ScrubDetail(std::string(5000, 'x')).size(), 243u);
}

class DiagTest : public CoreStoreTest {
 protected:
  // The ASSERT returns only from this helper, so the test keeps running after a failed append.
  void Append(DiagEntry e) {
    auto st = s().AppendDiag(std::move(e));
    ASSERT_TRUE(st) << st.error();
  }

  // The answer must report present() even when it holds no entries, and the ids keep ListDiag's
  // newest-first order.
  std::vector<int64_t> Ids(const DiagFilter& f) {
    auto got = s().ListDiag(f);
    EXPECT_TRUE(got) << got.error();
    std::vector<int64_t> ids;
    if (got) {
      EXPECT_TRUE(got->present());
      for (const auto& e : *got) ids.push_back(e.id);
    }
    return ids;
  }
};

TEST_F(DiagTest, AppendFillsDefaultsAndScrubsTheDetail) {
  // The id 99 sent here is ignored, while ts and level are left unset so that the store fills
  // them.
  const DiagEntry sent = {.id = 99,
                          .component = "runner",
                          .event = "task.failed",
                          .task_id = "t1",
                          .task_type = "execute",
                          .project = "web",
                          .worker = "w1",
                          .model = "qwen",
                          .stage = "draft",
                          .dur_ms = 1234,
                          .tokens_in = 10,
                          .tokens_out = 20,
                          .err_class = "timeout",
                          .detail = "  line one\n\tline two  " + std::string(300, 'z')};
  int64_t before = unixNow();
  Append(sent);
  int64_t after = unixNow();
  // A ts and level that are sent are kept; this entry is listed first because it was appended
  // last.
  Append({.ts = 77, .level = "error"});

  auto got = s().ListDiag({});
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 2u);
  // Lists are newest first, so back() is the first entry appended.
  const DiagEntry& first = got->back();
  EXPECT_EQ(first.id, 1);  // the database numbers entries, whatever was sent
  EXPECT_EQ(first.level, "info");
  EXPECT_GE(first.ts, before);
  EXPECT_LE(first.ts, after);
  EXPECT_EQ(first.detail, ScrubDetail("line one line two " + std::string(300, 'z')));
  EXPECT_EQ(first.detail.size(), 243u);
  // Every other field is kept as sent.
  DiagEntry want = sent;
  want.id = 1;
  want.ts = first.ts;
  want.level = "info";
  want.detail = first.detail;
  EXPECT_EQ(json::encode(first), json::encode(want));
  EXPECT_EQ(got->front().ts, 77);
  EXPECT_EQ(got->front().level, "error");
}

TEST_F(DiagTest, ListFiltersNewestFirst) {
  Append({.ts = 100, .level = "info", .task_id = "a"});
  Append({.ts = 200, .level = "error", .task_id = "a"});
  Append({.ts = 300, .level = "error", .task_id = "b"});
  Append({.ts = 400, .level = "warn", .task_id = "a"});

  struct Case {
    DiagFilter filter;
    std::vector<int64_t> ids;
  };
  // since is inclusive (300 keeps ts 300), a since of -1 sets no lower bound, and a limit keeps
  // the newest entries.
  const Case cases[] = {
      {{}, {4, 3, 2, 1}},
      {{.level = "error"}, {3, 2}},
      {{.task_id = "a"}, {4, 2, 1}},
      {{.level = "error", .task_id = "a"}, {2}},
      {{.since = 300}, {4, 3}},
      {{.since = -1}, {4, 3, 2, 1}},
      {{.limit = 1}, {4}},
      {{.level = "debug"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ids(c.filter), c.ids) << json::encode(c.ids);
  }
  auto none = s().ListDiag({.level = "debug"});
  ASSERT_TRUE(none);
  EXPECT_EQ(json::encode(*none), "[]");
}

TEST_F(DiagTest, ListWithoutALimitAnswersTheNewest200) {
  // 205 rows go in directly with ts equal to their number, so ids run from 1 to 205.
  Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 205) "
      "INSERT INTO diag_log (ts, event) SELECT i, 'e' FROM n");
  auto ids = Ids({});
  ASSERT_EQ(ids.size(), 200u);
  EXPECT_EQ(ids.front(), 205);
  // The newest 200 are ids 205 down to 6; an explicit limit of 500 returns all 205.
  EXPECT_EQ(ids.back(), 6);
  EXPECT_EQ(Ids({.limit = 500}).size(), 205u);
}

TEST(DiagEntryTest, JsonKeysInWireOrder) {
  DiagEntry e{.id = 1,
              .ts = 2,
              .level = "info",
              .component = "c",
              .event = "e",
              .task_id = "t",
              .task_type = "tt",
              .project = "p",
              .worker = "w",
              .model = "m",
              .stage = "s",
              .dur_ms = 3,
              .tokens_in = 4,
              .tokens_out = 5,
              .err_class = "x",
              .detail = "<d>"};
  EXPECT_EQ(json::encode(e),
            R"({"id":1,"ts":2,"level":"info","component":"c","event":"e","taskId":"t",)"
            R"("taskType":"tt","project":"p","worker":"w","model":"m","stage":"s","durMs":3,)"
            R"("tokensIn":4,"tokensOut":5,"errClass":"x","detail":"\u003cd\u003e"})");
}

}  // namespace
}  // namespace ludra::store
