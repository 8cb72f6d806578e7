// Transactions on the one connection, and the store operations that write a row and the event
// announcing it: when the event cannot be written, the row is not written either.
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "core_fixture.h"

namespace ludra::store::testing {
namespace {

using ::testing::HasSubstr;

// Uses its own in-memory database with a single table t, apart from the store, so transactions can
// be tested on the bare Db.
class DbTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ":memory:" gives every test a fresh private database, so rows never carry over between
    // tests.
    auto db = Db::Open(":memory:");
    ASSERT_TRUE(db) << db.error();
    db_ = std::move(*db);
    ASSERT_TRUE(db_->ExecBatch("CREATE TABLE t (n INTEGER)"));
  }

  // Turns the Exec result into a Status, so the insert can be returned directly from a transaction
  // body.
  Status Insert(int n) {
    auto r = db_->Exec("INSERT INTO t (n) VALUES (?)", {n});
    if (!r) return fail(r.error());
    return {};
  }

  // The rows of t in insertion order, as "[1 2 3]".
  std::string Rows() {
    std::string out;
    // Ordering by rowid gives insertion order and values are joined by single blanks, so three
    // rows read "[1 2 3]" and an empty table reads "[]".
    EXPECT_TRUE(db_->Query("SELECT n FROM t ORDER BY rowid", {}, [&](Row& r) -> Status {
      out += (out.empty() ? "" : " ") + std::to_string(ColInt(r, 0));
      return {};
    }));
    return "[" + out + "]";
  }

  std::unique_ptr<Db> db_;
};

// A body that returns an error loses its inserts of 2 and 3, and Transaction hands back that very
// error. The 1 committed earlier stays.
TEST_F(DbTransactionTest, AFailingBodyWritesNothingAndItsErrorIsReturned) {
  ASSERT_TRUE(db_->Transaction([&] { return Insert(1); }));
  auto st = db_->Transaction([&]() -> Status {
    if (auto s = Insert(2); !s) return s;
    if (auto s = Insert(3); !s) return s;
    return fail(Errc::conflict, "changed my mind");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), Error::conflict("changed my mind"));
  EXPECT_EQ(Rows(), "[1]");
  // The connection is out of the transaction: a plain statement commits on its own.
  ASSERT_TRUE(Insert(4));
  EXPECT_EQ(Rows(), "[1 4]");
}

// A nested call undoes only its own writes: the failing inner call removes 2, the next inner call
// keeps 3, and the outer commit keeps 1, 3 and 4.
TEST_F(DbTransactionTest, AnInnerTransactionUndoesOnlyItsOwnWrites) {
  ASSERT_TRUE(db_->Transaction([&]() -> Status {
    if (auto s = Insert(1); !s) return s;
    auto inner = db_->Transaction([&]() -> Status {
      if (auto s = Insert(2); !s) return s;
      return fail(Errc::other, "inner fails");
    });
    EXPECT_FALSE(inner);
    if (auto s = db_->Transaction([&] { return Insert(3); }); !s) return s;
    return Insert(4);
  }));
  EXPECT_EQ(Rows(), "[1 3 4]");

  // A failing outer transaction takes its committed inner ones with it.
  EXPECT_FALSE(db_->Transaction([&]() -> Status {
    // The inner commit of 5 is undone when the outer body fails afterwards, so the rows stay as
    // they were.
    if (auto s = db_->Transaction([&] { return Insert(5); }); !s) return s;
    return fail(Errc::other, "outer fails");
  }));
  EXPECT_EQ(Rows(), "[1 3 4]");
}

// Rows written before a failing commit are rolled back, the error names the commit step, and the
// connection takes a new transaction afterwards.
TEST_F(DbTransactionTest, AFailedCommitRollsBack) {
  // A deferred foreign key is checked at the commit, which then fails.
  ASSERT_TRUE(db_->ExecBatch(
      "PRAGMA foreign_keys=ON; CREATE TABLE parent (id INTEGER PRIMARY KEY);"
      "CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)"));
  auto st = db_->Transaction([&]() -> Status {
    if (auto s = Insert(1); !s) return s;
    // No parent row 7 exists, but because the check is deferred this insert succeeds and only the
    // commit fails.
    auto r = db_->Exec("INSERT INTO child (p) VALUES (7)");
    if (!r) return fail(r.error());
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message, HasSubstr("commit transaction: FOREIGN KEY constraint failed"));
  EXPECT_EQ(Rows(), "[]");
  ASSERT_TRUE(db_->Transaction([&] { return Insert(2); }));
  EXPECT_EQ(Rows(), "[2]");
}

// An insert from another thread, begun while a transaction is open, has to wait until the
// transaction ends. Here the transaction rolls back, so the other thread's 2 is the only row left.
TEST_F(DbTransactionTest, OtherThreadsStatementsWaitOutsideTheTransaction) {
  std::atomic<bool> inside{false};
  std::thread other;
  auto st = db_->Transaction([&]() -> Status {
    if (auto s = Insert(1); !s) return s;
    inside = true;
    other = std::thread([&] { EXPECT_TRUE(Insert(2)); });
    // Gives the other thread time to reach the connection; were its insert let in here, the
    // rollback below would take it away.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return fail(Errc::other, "roll back");
  });
  other.join();
  ASSERT_FALSE(st);
  // Confirms the body really ran, so "[2]" is not just the result of a body that never executed.
  EXPECT_TRUE(inside);
  EXPECT_EQ(Rows(), "[2]");
}

// ---- store operations whose event cannot be written ----

// What a case's setup leaves for its operation.
struct Ctx {
  // Id of the task created by the case's setup; it stays empty when setup makes none.
  std::string task;
  // Id of the worker registered by setup; it stays empty when setup makes none.
  std::string worker;
};

// Pairs an optional setup, which prepares rows and fills Ctx, with the operation under test. op
// runs twice, first failing and then succeeding, so it must be repeatable after a failure.
struct EventCase {
  std::string name;
  std::function<void(Store&, Ctx&)> setup;
  std::function<Status(Store&, const Ctx&)> op;
};

// Makes gtest print a case by its name in failure messages.
void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

// Discards the returned id and keeps only success or the error.
Status Done(const Result<std::string>& r) { return r ? Status() : fail(r.error()); }

// A task with its pipeline field set, used as the parent of the pipeline cases.
Task Parent(std::string pipeline) {
  Task t = MakeTask("build it", 2);
  t.pipeline = std::move(pipeline);
  return t;
}

// queued leaves one task and one registered worker; claimed additionally claims that task for that
// worker.
std::vector<EventCase> EventCases() {
  auto queued = [](Store& s, Ctx& c) {
    auto id = s.CreateTask(MakeTask("a", 1));
    ASSERT_TRUE(id) << id.error();
    c.task = *id;
    auto w = s.RegisterWorker("w1", L({"can-code"}));
    ASSERT_TRUE(w) << w.error();
    c.worker = w->id;
  };
  auto claimed = [queued](Store& s, Ctx& c) {
    queued(s, c);
    ASSERT_TRUE(s.ClaimTaskAs(c.task, c.worker));
  };
  return {
      {"CreateTask", {}, [](Store& s, const Ctx&) { return Done(s.CreateTask(MakeTask("b", 1))); }},
      {"ClaimNext", queued,
       [](Store& s, const Ctx& c) {
         auto r = s.ClaimNext(c.worker, "");
         return r ? Status() : fail(r.error());
       }},
      {"ClaimTaskAs", queued, [](Store& s, const Ctx& c) { return s.ClaimTaskAs(c.task, "w9"); }},
      {"CompleteTask", claimed,
       [](Store& s, const Ctx& c) { return s.CompleteTask(c.task, "result"); }},
      {"FailTask", claimed, [](Store& s, const Ctx& c) { return s.FailTask(c.task, "reason"); }},
      {"Release", claimed, [](Store& s, const Ctx& c) { return s.Release(c.task, c.worker); }},
      {"RegisterWorker",
       {},
       [](Store& s, const Ctx&) {
         auto r = s.RegisterWorker("w2", L({"can-code"}));
         return r ? Status() : fail(r.error());
       }},
      {"Heartbeat", queued, [](Store& s, const Ctx& c) { return s.Heartbeat(c.worker, "busy"); }},
      {"SetWorkerMetadata", queued,
       [](Store& s, const Ctx& c) {
         JSONMap md;
         md["gpu"] = "a100";
         return s.SetWorkerMetadata(c.worker, md);
       }},
      {"SendMessage",
       {},
       [](Store& s, const Ctx&) {
         Message m;
         m.sender = "alice";
         m.recipient = "w1";
         m.body = "hello";
         return Done(s.SendMessage(m));
       }},
      {"TakeUpPipeline",
       [](Store& s, Ctx& c) {
         auto id = s.CreateTask(Parent("draft-review"));
         ASSERT_TRUE(id) << id.error();
         c.task = *id;
       },
       [](Store& s, const Ctx& c) {
         auto r = s.TakeUpPipeline(c.task, "draft-review", MakeTask("stage", 2, L({"can-code"})));
         return r ? Status() : fail(r.error());
       }},
      {"LandPipeline",
       [](Store& s, Ctx& c) {
         auto id = s.CreateTask(Parent("execute-review"));
         ASSERT_TRUE(id) << id.error();
         c.task = *id;
         // Brings the parent into a blocked state with an approved pipeline before LandPipeline is
         // called on it.
         ASSERT_TRUE(s.StartPipeline(c.task, "execute-review"));
         ASSERT_TRUE(s.SetTaskStatus(c.task, "blocked"));
         ASSERT_TRUE(s.SetPipelineStatus(c.task, "approved"));
       },
       [](Store& s, const Ctx& c) { return Done(s.LandPipeline(c.task)); }},
  };
}

// Parameterized by EventCase. Snapshot dumps every row of the tables written, so the state after a
// failed operation can be compared with the state before it.
class EventFailureTest : public CoreStoreTest, public ::testing::WithParamInterface<EventCase> {
 protected:
  // Every row of the tables these operations write, one line per row with every column.
  std::string Snapshot() {
    std::string out;
    // Each table is read in rowid order and each line starts with the table's name, so rows from
    // different tables cannot be confused.
    for (std::string table : {"tasks", "workers", "messages", "pipelines", "events"}) {
      auto st = s().DbForTest().Query("SELECT * FROM " + table + " ORDER BY rowid", {},
                                      [&](Row& r) -> Status {
                                        out += table;
                                        for (int i = 0; i < r.getColumnCount(); ++i) {
                                          out += "|" + ColText(r, i);
                                        }
                                        out += "\n";
                                        return {};
                                      });
      EXPECT_TRUE(st) << st.error();
    }
    return out;
  }
};

TEST_P(EventFailureTest, NothingIsStoredWhenTheEventFails) {
  const EventCase& c = GetParam();
  Ctx ctx;
  if (c.setup) c.setup(s(), ctx);
  // An ASSERT inside setup leaves only the setup lambda, not the test, so the fatal failure is
  // checked here before going on.
  if (HasFatalFailure()) return;
  // The trigger raises on every insert into events, so writing the event fails while all other
  // writes still work.
  Exec("CREATE TRIGGER full BEFORE INSERT ON events BEGIN SELECT RAISE(FAIL, 'disk full'); END");
  std::string before = Snapshot();
  Status st = c.op(s(), ctx);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message, HasSubstr("disk full"));
  // Equal snapshots show that the operation's row changes were undone along with the failed event.
  EXPECT_EQ(Snapshot(), before);

  // With room for the event the same operation goes through and writes both.
  Exec("DROP TRIGGER full");
  // Events are counted before the retry, so the check below proves the repeated operation wrote at
  // least one.
  int64_t events = QueryInt("SELECT COUNT(*) FROM events");
  st = c.op(s(), ctx);
  ASSERT_TRUE(st) << st.error();
  EXPECT_GT(QueryInt("SELECT COUNT(*) FROM events"), events);
}

// Each case's name becomes the test name's suffix, so case names must be unique and usable as
// identifiers.
INSTANTIATE_TEST_SUITE_P(Operations, EventFailureTest, ::testing::ValuesIn(EventCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ludra::store::testing
