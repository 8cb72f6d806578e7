#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/proc.h"
#include "store/core_fixture.h"
#include "store/store.h"
#include "support/wait.h"

namespace ludra::store {
namespace {

using testing::CoreStoreTest;
using testing::ReadWhileWriterHolds;

// Bounds a wait for the background committer; never what a test measures.
constexpr std::chrono::seconds kPatience{10};

// The digest as an outside auditor would compute it: the row's text built here, field by field,
// and hashed by the system's sha256sum, so a fault in the store's own hashing cannot hide itself.
std::string IndependentDigest(const std::string& prev, int64_t ts, const std::string& actor,
                              const std::string& action, const std::string& target, int64_t status,
                              const std::string& project) {
  std::string text = prev + "\n" + std::to_string(ts) + "\n" + actor + "\n" + action + "\n" +
                     target + "\n" + std::to_string(status) + "\n" + project;
  proc::Options opts;
  opts.stdin_data = text;
  opts.merge_stderr = false;
  auto out = proc::run({"sha256sum"}, opts);
  EXPECT_TRUE(out && out->success()) << (out ? out->errors : out.error().message);
  if (!out) return {};
  return out->output.substr(0, 64);
}

struct RawRow {
  int64_t id, ts;
  std::string actor, action, target;
  int64_t status;
  std::string project, prev_hash, hash;
};

class AuditTest : public CoreStoreTest {
 protected:
  void Append(std::string actor, std::string action = "POST", std::string target = "/tasks",
              int64_t status = 200, int64_t ts = 1700000000, std::string project = "") {
    AuditEntry e;
    e.ts = ts;
    e.actor = std::move(actor);
    e.action = std::move(action);
    e.target = std::move(target);
    e.status = status;
    e.project = std::move(project);
    auto st = s().AppendAudit(e);
    ASSERT_TRUE(st) << st.error();
  }

  // A chain of n rows with ids 1..n.
  void Chain(int n) {
    for (int i = 1; i <= n; ++i)
      Append("user" + std::to_string(i), "POST", "/t/" + std::to_string(i));
  }

  std::vector<RawRow> Rows() {
    std::vector<RawRow> rows;
    auto st = s().DbForTest().Query(
        "SELECT id, ts, actor, action, target, status, project, prev_hash, hash FROM audit_log "
        "ORDER BY id",
        {}, [&](Row& r) -> Status {
          rows.push_back({ColInt(r, 0), ColInt(r, 1), ColText(r, 2), ColText(r, 3), ColText(r, 4),
                          ColInt(r, 5), ColText(r, 6), ColText(r, 7), ColText(r, 8)});
          return {};
        });
    EXPECT_TRUE(st) << st.error();
    return rows;
  }

  AuditVerification Verify() {
    auto v = s().VerifyAudit();
    EXPECT_TRUE(v) << v.error();
    return v ? *v : AuditVerification{};
  }
};

TEST_F(AuditTest, ChainDigestsMatchAnIndependentRecomputation) {
  int64_t before = unixNow();
  Append("alice", "POST", "/tasks", 201, 1700000000, "web");
  Append("bob, the builder", "DELETE", "/tokens/abc", 204, 1700000001);
  Append("anon", "POST", "/login", 401, 0);  // stamped now
  Append("ünï\ncode", "PUT", "/protocol", 500, 1700000003, "p\"x");
  int64_t after = unixNow();

  auto rows = Rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].prev_hash, "");
  EXPECT_GE(rows[2].ts, before);
  EXPECT_LE(rows[2].ts, after);
  std::string prev;
  for (const RawRow& r : rows) {
    SCOPED_TRACE("row " + std::to_string(r.id));
    EXPECT_EQ(r.prev_hash, prev);
    EXPECT_EQ(r.hash,
              IndependentDigest(prev, r.ts, r.actor, r.action, r.target, r.status, r.project));
    prev = r.hash;
  }
  auto v = Verify();
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.entries, 4);
  EXPECT_EQ(v.legacy, 0);
  EXPECT_EQ(v.broken_at, 0);
}

TEST_F(AuditTest, AppendIgnoresTheCallersIdAndDigests) {
  AuditEntry e;
  e.id = 99;
  e.ts = 5;
  e.actor = "ops";
  e.prev_hash = "forged";
  e.hash = "forged";
  ASSERT_TRUE(s().AppendAudit(e));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, 1);
  EXPECT_EQ(rows[0].prev_hash, "");
  EXPECT_EQ(rows[0].hash, IndependentDigest("", 5, "ops", "", "", 0, ""));
}

TEST_F(AuditTest, LegacyRowsAreCountedAndRestartTheChain) {
  Exec(
      "INSERT INTO audit_log (ts, actor, action, target, status) VALUES (1, 'old', 'POST', '/a', "
      "200)");
  Append("a");
  Append("b");
  Exec(
      "INSERT INTO audit_log (ts, actor, action, target, status) VALUES (2, 'old', 'POST', '/b', "
      "200)");
  Append("c");

  auto rows = Rows();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[1].prev_hash, "");
  EXPECT_EQ(rows[2].prev_hash, rows[1].hash);
  EXPECT_EQ(rows[4].prev_hash, "");  // after a legacy row a new chain starts
  auto v = Verify();
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.entries, 3);
  EXPECT_EQ(v.legacy, 2);
}

TEST_F(AuditTest, VerificationNamesTheFirstBrokenRow) {
  struct Case {
    const char* name;
    const char* sql;  // tampering, run on a chain of rows 1..5
    int64_t broken_at;
    int64_t entries;
  };
  const Case cases[] = {
      {"actor of a middle row", "UPDATE audit_log SET actor = 'mallory' WHERE id = 3", 3, 3},
      {"status of the last row", "UPDATE audit_log SET status = 200 + 1 WHERE id = 5", 5, 5},
      {"time of the first row", "UPDATE audit_log SET ts = ts + 1 WHERE id = 1", 1, 1},
      {"middle row deleted", "DELETE FROM audit_log WHERE id = 2", 3, 2},
      {"previous digest cleared", "UPDATE audit_log SET prev_hash = '' WHERE id = 4", 4, 4},
      {"two rows changed", "UPDATE audit_log SET target = '/x' WHERE id IN (2, 4)", 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM audit_log");
    Exec("DELETE FROM sqlite_sequence WHERE name = 'audit_log'");
    Chain(5);
    ASSERT_TRUE(Verify().ok);
    Exec(c.sql);
    auto v = Verify();
    EXPECT_FALSE(v.ok);
    EXPECT_EQ(v.broken_at, c.broken_at);
    EXPECT_EQ(v.entries, c.entries);
  }
}

// A chain of rows so large that it takes several pages to read is checked whole: the chain goes
// on from one page to the next, and a fault far in is found at its row.
TEST_F(AuditTest, AChainLongerThanAPageIsVerifiedWhole) {
  struct Case {
    const char* name;
    const char* sql;  // run on a chain of rows 1..8, about three to a page
    bool ok;
    int64_t broken_at, entries, legacy;
    const char* error;  // the start of the failure's message, or "" when verification answers
  };
  const Case cases[] = {
      {"untouched", "", true, 0, 8, 0, ""},
      {"target of a row in the last page",
       "UPDATE audit_log SET target = target || '!' WHERE id = 7", false, 7, 7, 0, ""},
      {"first row of the second page deleted", "DELETE FROM audit_log WHERE id = 4", false, 5, 4, 0,
       ""},
      {"row in the last page made legacy",
       "UPDATE audit_log SET prev_hash = '', hash = '' WHERE id = 7", false, 8, 7, 1, ""},
      {"digest of a row in the last page lost", "UPDATE audit_log SET hash = NULL WHERE id = 8",
       false, 0, 0, 0, "scan audit: audit row 8 has no digest"},
  };
  // Each row's target is a third of a page, so that pages end inside the chain.
  const std::string large(Store::kListPageBytes / 3, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM audit_log");
    Exec("DELETE FROM sqlite_sequence WHERE name = 'audit_log'");
    for (int i = 1; i <= 8; ++i) Append("user", "POST", large + std::to_string(i));
    if (*c.sql != '\0') Exec(c.sql);
    auto v = s().VerifyAudit();
    if (*c.error != '\0') {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->ok, c.ok);
    EXPECT_EQ(v->broken_at, c.broken_at);
    EXPECT_EQ(v->entries, c.entries);
    EXPECT_EQ(v->legacy, c.legacy);
  }
}

// Verification reads snapshots of its own: a writer holding the connection in the middle of a
// transaction neither holds it up nor shows it what it has not committed.
TEST_F(AuditTest, VerificationNeitherWaitsForTheWriterNorJudgesWhatItHasNotCommitted) {
  Chain(3);
  // A row whose digests do not chain: seen, it would break the chain.
  auto [done, v] = ReadWhileWriterHolds(
      s(), "INSERT INTO audit_log (ts, actor, prev_hash, hash) VALUES (1, 'uncommitted', 'x', 'y')",
      [&] { return s().VerifyAudit(); });
  ASSERT_TRUE(done) << "verification waited for the writer";
  ASSERT_TRUE(v) << v.error();
  EXPECT_TRUE(v->ok);
  EXPECT_EQ(v->entries, 3);
  EXPECT_FALSE(Verify().ok);  // committed now, the row is judged
}

TEST_F(AuditTest, AppendIsRefusedWhenThePreviousDigestCannotBeRead) {
  Chain(2);
  Exec("UPDATE audit_log SET hash = NULL WHERE id = 2");
  auto st = s().AppendAudit(AuditEntry{.actor = "x"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message.rfind("append audit: read previous digest: ", 0), 0u) << st.error();
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM audit_log"), 2);
  // The damaged row cannot be judged, so verification reports a read failure, not a pass.
  auto v = s().VerifyAudit();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message.rfind("scan audit: ", 0), 0u) << v.error();
}

TEST_F(AuditTest, ConcurrentAppendsNeverShareAPreviousRow) {
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        auto st = s().AppendAudit(AuditEntry{.actor = "t" + std::to_string(t), .status = i});
        EXPECT_TRUE(st) << st.error();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(QueryInt("SELECT COUNT(DISTINCT prev_hash) FROM audit_log"), kThreads * kEach);
  auto v = Verify();
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.entries, kThreads * kEach);
}

// Audit rows and ledger entries appended at the same moment share commits. Each must be written
// once, the chain must hold, and an append that returned before another began must have the
// lower id, in both tables.
TEST_F(AuditTest, SimultaneousAuditAndLedgerAppendsAreWrittenOnceInCommitOrder) {
  constexpr int kThreads = 12, kEach = 30;
  struct Done {
    int thread, i;
    bool audit;
    int64_t started, returned;  // tickets of one counter shared by every thread
  };
  std::atomic<int64_t> ticket{0};
  std::vector<std::vector<Done>> done(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const bool audit = (i + t) % 2 == 0;
        const int64_t started = ticket.fetch_add(1);
        Status st;
        if (audit) {
          st = s().AppendAudit(AuditEntry{.actor = "t" + std::to_string(t), .status = i});
        } else {
          LedgerEntry e;
          e.task_id = "t" + std::to_string(t);
          e.tokens_in = i;
          st = s().AddLedger(e);
        }
        const int64_t returned = ticket.fetch_add(1);
        EXPECT_TRUE(st) << st.error();
        done[t].push_back({t, i, audit, started, returned});
      }
    });
  }
  for (auto& th : threads) th.join();

  // The id of each entry, by table, thread and number.
  std::map<std::tuple<bool, std::string, int64_t>, std::vector<int64_t>> ids;
  auto read = [&](bool audit, std::string_view sql) {
    auto st = s().DbForTest().Query(sql, {}, [&](Row& r) -> Status {
      ids[{audit, ColText(r, 1), ColInt(r, 2)}].push_back(ColInt(r, 0));
      return {};
    });
    ASSERT_TRUE(st) << st.error();
  };
  read(true, "SELECT id, actor, status FROM audit_log");
  read(false, "SELECT rowid, task_id, tokens_in FROM ledger");
  std::vector<std::pair<Done, int64_t>> all;
  for (const auto& list : done) {
    for (const Done& d : list) {
      auto it = ids.find({d.audit, "t" + std::to_string(d.thread), d.i});
      ASSERT_NE(it, ids.end()) << d.thread << "/" << d.i;
      ASSERT_EQ(it->second.size(), 1u) << d.thread << "/" << d.i;
      all.emplace_back(d, it->second[0]);
    }
  }
  EXPECT_EQ(ids.size(), all.size()) << "rows nobody appended";
  for (const auto& [a, id_a] : all) {
    for (const auto& [b, id_b] : all) {
      if (a.audit == b.audit && a.returned < b.started) {
        ASSERT_LT(id_a, id_b) << "t" << a.thread << "/" << a.i << " returned before t" << b.thread
                              << "/" << b.i << " began";
      }
    }
  }
  auto v = Verify();
  EXPECT_TRUE(v.ok) << "broken at " << v.broken_at;
  EXPECT_EQ(v.entries, QueryInt("SELECT COUNT(*) FROM audit_log"));
}

// A queued ledger record is not waited for, but an append its thread waits for afterwards
// returns only once the record is committed; alone, the background committer writes it.
TEST_F(AuditTest, QueuedLedgerRecordsAreCommittedByTheNextWaitedAppend) {
  auto ledgerRows = [&](const std::string& task, int64_t i) {
    return QueryInt("SELECT COUNT(*) FROM ledger WHERE task_id = ? AND tokens_in = ?", {task, i});
  };
  LedgerEntry alone;
  alone.task_id = "alone";
  s().QueueLedger(alone);
  EXPECT_TRUE(ludra::testing::WaitUntil([&] { return ledgerRows("alone", 0) == 1; }, kPatience));

  constexpr int kThreads = 12, kEach = 30;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string task = "t" + std::to_string(t);
      for (int i = 0; i < kEach; ++i) {
        LedgerEntry e;
        e.task_id = task;
        e.tokens_in = i;
        s().QueueLedger(e);
        if (i % 3 == 2) continue;  // some records are followed by no append of their thread
        auto st = s().AppendAudit(AuditEntry{.actor = task, .status = i});
        ASSERT_TRUE(st) << st.error();
        ASSERT_EQ(ledgerRows(task, i), 1) << task << "/" << i;
      }
    });
  }
  for (auto& th : threads) th.join();
  // The last records of a thread may still be with the committer.
  ASSERT_TRUE(s().Settle());
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(ledgerRows("t" + std::to_string(t), i), 1);
  }
  EXPECT_TRUE(Verify().ok);
}

// A thread that says its own append follows keeps what it queues for that append's commit
// instead of waking the committer; what it queued and never followed is still written once it
// stops saying so.
TEST_F(AuditTest, QueuedRecordsWaitForTheAppendTheirThreadSaysFollows) {
  auto ledgerRows = [&](const std::string& task) {
    return QueryInt("SELECT COUNT(*) FROM ledger WHERE task_id = ?", {task});
  };
  {
    Store::AppendFollows follows(s());
    LedgerEntry e;
    e.task_id = "followed";
    s().QueueLedger(e);
    // Nobody else commits it meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(ledgerRows("followed"), 0);
    ASSERT_TRUE(s().AppendAudit(AuditEntry{.actor = "follower"}));
    EXPECT_EQ(ledgerRows("followed"), 1);
  }
  {
    Store::AppendFollows follows(s());
    LedgerEntry e;
    e.task_id = "unfollowed";
    s().QueueLedger(e);
  }
  EXPECT_TRUE(ludra::testing::WaitUntil([&] { return ledgerRows("unfollowed") == 1; }, kPatience));
  EXPECT_TRUE(Verify().ok);
}

// A record queued while a commit runs is not waited for, and is committed after that commit even
// when no other append follows it.
TEST_F(AuditTest, ARecordQueuedDuringACommitIsWrittenWithoutAnotherAppend) {
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  ASSERT_TRUE(s().DbForTest().DefineSignal("hold_commit", [&] {
    std::unique_lock lock(mu);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  }));
  Exec(
      "CREATE TEMP TRIGGER hold_audit AFTER INSERT ON audit_log WHEN NEW.actor = 'held' "
      "BEGIN SELECT hold_commit(); END");
  std::thread committer([&] { ASSERT_TRUE(s().AppendAudit(AuditEntry{.actor = "held"})); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return inside; });
  }
  LedgerEntry e;
  e.task_id = "queued";
  s().QueueLedger(e);  // returns while the commit is held
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  committer.join();
  EXPECT_TRUE(ludra::testing::WaitUntil(
      [&] { return QueryInt("SELECT COUNT(*) FROM ledger WHERE task_id = 'queued'") == 1; },
      kPatience));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM audit_log"), 1);
}

// Rows queued without waiting, from many threads and between waited appends, are all written,
// chained in the order they were queued, and none is lost when the store closes right after.
TEST_F(AuditTest, QueuedRowsAreChainedInQueueOrderAndWrittenBeforeTheStoreCloses) {
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string actor = "t" + std::to_string(t);
      for (int i = 0; i < kEach; ++i) {
        LedgerEntry e;
        e.task_id = actor;
        e.tokens_in = i;
        s().QueueLedger(e);
        if (i % 50 == 49) {
          ASSERT_TRUE(s().AppendAudit(AuditEntry{.actor = actor, .action = "waited", .status = i}));
        } else {
          s().QueueAudit(AuditEntry{.actor = actor, .status = i});
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  Reopen();
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM audit_log"), kThreads * kEach);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM ledger"), kThreads * kEach);
  auto v = Verify();
  EXPECT_TRUE(v.ok) << "broken at " << v.broken_at;
  // Each thread's rows in the order it queued them.
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM audit_log a JOIN audit_log b ON a.actor = b.actor "
                       "AND a.id < b.id AND a.status > b.status WHERE a.actor = ?",
                       {"t" + std::to_string(t)}),
              0);
  }
}

// An entry that cannot be written fails its own append only, however the appends were grouped.
TEST_F(AuditTest, AFailingAppendFailsItsAppenderAndNoOther) {
  Exec(
      "CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log "
      "BEGIN SELECT RAISE(ABORT, 'audit refused'); END");
  constexpr int kThreads = 8, kEach = 20;
  std::atomic<int> audit_failures{0}, ledger_failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto audited = s().AppendAudit(AuditEntry{.actor = "t" + std::to_string(t), .status = i});
        if (!audited) {
          EXPECT_EQ(audited.error().message, "append audit: audit refused");
          ++audit_failures;
        }
        LedgerEntry e;
        e.task_id = "t" + std::to_string(t);
        e.tokens_in = i;
        if (!s().AddLedger(e)) ++ledger_failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(audit_failures.load(), kThreads * kEach);
  EXPECT_EQ(ledger_failures.load(), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM audit_log"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM ledger"), kThreads * kEach);
}

TEST_F(AuditTest, QueryFiltersNewestFirst) {
  Append("alice", "POST", "/a", 200, 100);
  Append("bob", "DELETE", "/b", 204, 200);
  Append("alice", "DELETE", "/c", 204, 300);
  Append("alice", "POST", "/d", 201, 400);

  struct Case {
    AuditFilter filter;
    std::vector<std::string> targets;
  };
  const Case cases[] = {
      {{}, {"/d", "/c", "/b", "/a"}},       {{.actor = "alice"}, {"/d", "/c", "/a"}},
      {{.action = "DELETE"}, {"/c", "/b"}}, {{.actor = "alice", .action = "POST"}, {"/d", "/a"}},
      {{.since = 300}, {"/d", "/c"}},       {{.since = -5}, {"/d", "/c", "/b", "/a"}},
      {{.limit = 2}, {"/d", "/c"}},         {{.actor = "nobody"}, {}},
  };
  for (const Case& c : cases) {
    auto got = s().QueryAudit(c.filter);
    ASSERT_TRUE(got) << got.error();
    std::vector<std::string> targets;
    for (const auto& e : *got) targets.push_back(e.target);
    EXPECT_EQ(targets, c.targets) << json::encode(targets);
    EXPECT_TRUE(got->present());
  }
  auto all = s().ListAudit(0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ(all->front().hash, Rows().back().hash);  // digests are returned too
  EXPECT_EQ(all->front().prev_hash, Rows()[2].hash);
}

TEST_F(AuditTest, QueryWithoutALimitAnswersTheNewestHundred) {
  Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 105) "
      "INSERT INTO audit_log (ts, actor, action, target, status) SELECT i, 'a', 'POST', '/', 200 "
      "FROM n");
  for (int64_t limit : {0, -3}) {
    auto got = s().ListAudit(limit);
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), 100u);
    EXPECT_EQ(got->front().id, 105);
    EXPECT_EQ(got->back().id, 6);
  }
  auto more = s().ListAudit(1000);
  ASSERT_TRUE(more);
  EXPECT_EQ(more->size(), 105u);
}

TEST_F(AuditTest, JsonLeavesOutEmptyDigestsAndQuietCounts) {
  AuditEntry legacy{
      .id = 1, .ts = 2, .actor = "a", .action = "POST", .target = "/t", .status = 200};
  EXPECT_EQ(json::encode(legacy),
            R"({"id":1,"ts":2,"actor":"a","action":"POST","target":"/t","status":200,)"
            R"("project":""})");
  AuditEntry chained = legacy;
  chained.prev_hash = "p";
  chained.hash = "h";
  EXPECT_EQ(json::encode(chained),
            R"({"id":1,"ts":2,"actor":"a","action":"POST","target":"/t","status":200,)"
            R"("project":"","prevHash":"p","hash":"h"})");
  EXPECT_EQ(json::encode(AuditVerification{.ok = true, .entries = 3}),
            R"({"ok":true,"entries":3})");
  EXPECT_EQ(json::encode(AuditVerification{.ok = false, .entries = 2, .legacy = 1, .broken_at = 7}),
            R"({"ok":false,"entries":2,"legacy":1,"brokenAt":7})");
  EXPECT_EQ(json::encode(json::List<AuditEntry>{}), "null");
  auto none = s().ListAudit(0);
  ASSERT_TRUE(none);
  EXPECT_EQ(json::encode(*none), "[]");
}

TEST(AuditCSVTest, QuotesFieldsThatWouldSplitAColumnOrARow) {
  struct Case {
    const char* name;
    std::string actor;
    std::string want_field;
  };
  const Case cases[] = {
      {"plain", "alice", "alice"},
      {"comma", "bob, jr", "\"bob, jr\""},
      {"double quote", "say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line feed", "a\nb", "\"a\nb\""},
      {"carriage return", "a\rb", "\"a\rb\""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuditEntry e{.id = 7,
                 .ts = 1700000000,
                 .actor = c.actor,
                 .action = "POST",
                 .target = "/tasks",
                 .status = 201,
                 .project = "",
                 .prev_hash = "pp",
                 .hash = "hh"};
    EXPECT_EQ(AuditCSV({e}), "id,ts,actor,action,target,status,project,hash\n7,1700000000," +
                                 c.want_field + ",POST,/tasks,201,,hh\n");
  }
  EXPECT_EQ(AuditCSV({}), "id,ts,actor,action,target,status,project,hash\n");
  AuditEntry a{.id = 1, .target = "/x,y", .project = "p\"q"};
  AuditEntry b{.id = 2, .actor = "z"};
  EXPECT_EQ(AuditCSV({a, b}),
            "id,ts,actor,action,target,status,project,hash\n"
            "1,0,,,\"/x,y\",0,\"p\"\"q\",\n"
            "2,0,z,,,0,,\n");
}

}  // namespace
}  // namespace ludra::store
