// The connection's write-ahead-log checkpoints on a thread of their own: the log stays bounded,
// nothing committed is lost, and closing stops the thread. SQLite keeps no process-wide count of
// its memory.
#include "store/db.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "core_fixture.h"
#include "store/log_vfs.h"
#include "support/wait.h"

namespace ludra::store::testing {
namespace {

constexpr int kPageSize = 4096;
// A log of n frames on disk: its header, then each frame's header and page.
constexpr uintmax_t LogBytes(int frames) { return 32 + uintmax_t(frames) * (24 + kPageSize); }

class DbCheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = tmp_.file("db.sqlite");
    Open();
  }
  void TearDown() override {
    if (db_) {
      ASSERT_TRUE(db_->Close());
    }
  }

  void Open() {
    auto db = Db::Open(path_);
    ASSERT_TRUE(db) << db.error();
    db_ = std::move(*db);
    ASSERT_TRUE(db_->ExecBatch(
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000;"
        "CREATE TABLE IF NOT EXISTS t (n INTEGER, pad TEXT)"));
  }

  void InsertRows(int from, int to) {
    std::string pad(1500, 'x');
    for (int i = from; i < to; ++i) {
      auto st = db_->Exec("INSERT INTO t (n, pad) VALUES (?, ?)", {i, pad});
      ASSERT_TRUE(st) << st.error();
    }
  }

  int64_t Count() {
    int64_t n = -1;
    auto st = db_->QueryOne("SELECT count(*) FROM t", {}, [&](Row& r) -> Status {
      n = ColInt(r, 0);
      return {};
    });
    EXPECT_TRUE(st) << st.error();
    return n;
  }

  std::string IntegrityCheck() {
    std::string check;
    auto st = db_->QueryOne("PRAGMA integrity_check", {}, [&](Row& r) -> Status {
      check = ColText(r, 0);
      return {};
    });
    EXPECT_TRUE(st) << st.error();
    return check;
  }

  uintmax_t LogSize() {
    std::error_code ec;
    auto size = std::filesystem::file_size(path_ + "-wal", ec);
    return ec ? 0 : size;
  }

  ludra::testing::TempDir tmp_{"ludra-store"};
  std::string path_;
  std::unique_ptr<Db> db_;
};

TEST_F(DbCheckpointTest, LogStaysBoundedAndEveryCommitSurvives) {
  ASSERT_TRUE(db_->CheckpointInBackground(50, 400));
  InsertRows(0, 3000);
  // The thread runs on its own schedule; give it time to report its first round.
  EXPECT_TRUE(ludra::testing::WaitUntil([&] { return db_->BackgroundCheckpointsForTest() > 0; },
                                        std::chrono::seconds(60)));
  // Without checkpoints 3,000 commits would leave a log of several thousand frames.
  EXPECT_LE(LogSize(), LogBytes(400 + 50));
  EXPECT_EQ(Count(), 3000);

  ASSERT_TRUE(db_->Close());
  db_.reset();
  Open();
  EXPECT_EQ(Count(), 3000);
  EXPECT_EQ(IntegrityCheck(), "ok");
}

// The threads of this process at the given niceness or lower priority (field 19 of each
// thread's stat).
int ThreadsAtNiceOrAbove(int nice) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;
    std::istringstream fields(stat.substr(name_end + 2));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; ++i) {
      if (i == 19 && std::stoi(field) >= nice) ++n;
    }
  }
  return n;
}

// Copying the log back is background work: its thread runs below the request threads.
TEST_F(DbCheckpointTest, TheThreadRunsBelowTheRequestThreads) {
  const int before = ThreadsAtNiceOrAbove(10);
  ASSERT_TRUE(db_->CheckpointInBackground(50, 400));
  EXPECT_TRUE(ludra::testing::WaitUntil([&] { return ThreadsAtNiceOrAbove(10) == before + 1; },
                                        std::chrono::seconds(60)));
}

TEST_F(DbCheckpointTest, AnOpenReaderHoldsTheLogUntilItEnds) {
  ASSERT_TRUE(db_->CheckpointInBackground(50, 400));
  InsertRows(0, 10);
  // A second connection in the middle of a read: no checkpoint may copy past its snapshot.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM t", nullptr, nullptr, nullptr),
            SQLITE_OK);
  InsertRows(10, 1000);
  EXPECT_GT(LogSize(), LogBytes(400));
  // Copying cannot start the log over while the snapshot stands: past the inline mark, commits
  // try once per as much growth again, not each of them.
  EXPECT_LE(db_->InlineCheckpointsForTest(), static_cast<int64_t>(LogSize() / LogBytes(400)) + 1);
  ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(reader);

  // Once it has ended the log is copied back and starts over: its size stops growing.
  InsertRows(1000, 1400);
  uintmax_t held = LogSize();
  InsertRows(1400, 3000);
  EXPECT_EQ(LogSize(), held);
  EXPECT_EQ(Count(), 3000);
  EXPECT_EQ(IntegrityCheck(), "ok");
}

// Closing (or destroying) the connection wakes the waiting thread and joins it.
TEST_F(DbCheckpointTest, ClosingStopsTheWaitingThread) {
  ASSERT_TRUE(db_->CheckpointInBackground(50, 400));
  ASSERT_TRUE(db_->CheckpointInBackground(50, 400));  // a second call changes nothing
  InsertRows(0, 200);
  ASSERT_TRUE(db_->Close());
  db_.reset();

  Open();
  ASSERT_TRUE(db_->CheckpointInBackground(50, 400));
  InsertRows(200, 400);
  db_.reset();  // no close: the destructor stops the thread
  Open();
  EXPECT_EQ(Count(), 400);
}

TEST(DbCheckpointMemoryTest, DatabaseWithoutAFileStartsNoThread) {
  auto db = Db::Open(":memory:");
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE((*db)->CheckpointInBackground(1, 2));
  ASSERT_TRUE((*db)->ExecBatch("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1)"));
  EXPECT_EQ((*db)->BackgroundCheckpointsForTest(), 0);
  ASSERT_TRUE((*db)->Close());
}

// SQLite's count of its own memory is kept under one process-wide lock that every statement of
// every connection takes; the store turns it off before its first connection. (Each test runs in
// a process of its own, so this open is the process's first use of SQLite.)
TEST(DbMemoryStatisticsTest, TheFirstOpenTurnsOffSqlitesProcessWideCount) {
  auto db = Db::Open(":memory:");
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE((*db)->ExecBatch("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1)"));
  EXPECT_EQ(sqlite3_memory_used(), 0);
  ASSERT_TRUE((*db)->Close());
}

}  // namespace
// Texts are bound where the caller holds them: each is stored as the text it is (an empty view
// without storage is still a text, a NUL inside it stays), on the writer's cached statements and
// on a snapshot's, and a statement whose step failed binds its next texts afresh.
TEST(DbBindTest, TextsAreStoredAsGivenWhereverTheyAreBound) {
  ludra::testing::TempDir tmp{"ludra-store"};
  auto opened = Db::Open(tmp.file("db.sqlite"));
  ASSERT_TRUE(opened) << opened.error();
  Db& db = **opened;
  ASSERT_TRUE(db.ExecBatch("PRAGMA journal_mode=WAL; CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT)"));
  const std::string large(1 << 20, 'q');
  const struct {
    const char* key;
    std::string_view text;
  } cases[] = {
      {"no storage", std::string_view()},
      {"empty", ""},
      {"inner NUL", std::string_view("a\0b", 3)},
      {"a megabyte", large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    {
      // Built afresh and gone after the call, as a request's text is.
      std::string key = c.key;
      ASSERT_TRUE(db.Exec("INSERT INTO t (k, v) VALUES (?, ?)", {key, c.text}));
      // The same statement fails on the key now, then takes other texts.
      EXPECT_FALSE(db.Exec("INSERT INTO t (k, v) VALUES (?, ?)", {key, c.text}));
    }
    const std::string stored =
        "SELECT typeof(v), length(CAST(v AS BLOB)), v = ? FROM t WHERE k = ?";
    for (bool snapshot : {false, true}) {
      std::string type;
      int64_t bytes = -1, same = -1;
      auto read = [&](Row& r) -> Status {
        type = ColText(r, 0);
        bytes = ColInt(r, 1);
        same = ColInt(r, 2);
        return {};
      };
      std::string key = c.key;
      auto st = snapshot ? db.QuerySnapshot(stored, {c.text, key}, read)
                         : db.QueryOne(stored, {c.text, key}, read);
      ASSERT_TRUE(st) << st.error();
      EXPECT_EQ(type, "text");
      EXPECT_EQ(bytes, static_cast<int64_t>(c.text.size()));
      EXPECT_EQ(same, 1);
    }
  }
  ASSERT_TRUE(db.Close());
}

// A database in WAL mode with a table t (n, v), and the statements given after it.
std::unique_ptr<Db> OpenLogDb(const std::string& path, const std::string& more = "") {
  auto opened = Db::Open(path);
  EXPECT_TRUE(opened) << opened.error();
  if (!opened) return nullptr;
  EXPECT_TRUE((*opened)->ExecBatch(
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE t (n INTEGER, v TEXT);" +
      more));
  return std::move(*opened);
}

// The log's writes are gathered: a commit of megabytes goes to the system in a few dozen writes
// rather than two a page, and every commit is on the file, for every other connection, as soon as
// it returns; a transaction rolled back leaves nothing a later one can see.
TEST(DbLogWritesTest, CommitsGoOutGatheredAndAreSeenAtOnce) {
  ludra::testing::TempDir tmp{"ludra-store"};
  const std::string path = tmp.file("db.sqlite");
  auto opened = OpenLogDb(path);
  ASSERT_TRUE(opened);
  Db& db = *opened;
  struct Case {
    const char* name;
    size_t bytes;
    bool commit;
    uint64_t most_writes;  // two a page without gathering: 1,500 and more for 3 MiB
  } cases[] = {
      {"a small row", 100, true, 4},
      {"a row of 3 MiB", size_t{3} << 20, true, (size_t{3} << 20) / (64 << 10) + 8},
      {"a row of 3 MiB rolled back", size_t{3} << 20, false, (size_t{3} << 20) / (64 << 10) + 8},
      {"a small row after it", 100, true, 4},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const std::string value(c.bytes, static_cast<char>('a' + n));
    const uint64_t before = LogWritesIssuedForTest();
    Status st = db.Transaction([&]() -> Status {
      if (auto r = db.Exec("INSERT INTO t (n, v) VALUES (?, ?)", {n, value}); !r) {
        return fail(r.error());
      }
      return c.commit ? ok() : fail(Errc::other, "rolled back");
    });
    ASSERT_EQ(st.has_value(), c.commit);
    EXPECT_LE(LogWritesIssuedForTest() - before, c.most_writes);
    // Another connection reads the file itself.
    int64_t rows = -1;
    std::string got;
    ASSERT_TRUE(db.QuerySnapshot("SELECT count(*), coalesce(max(v), '') FROM t WHERE n = ?", {n},
                                 [&](Row& r) -> Status {
                                   rows = ColInt(r, 0);
                                   got = ColText(r, 1);
                                   return {};
                                 }));
    EXPECT_EQ(rows, c.commit ? 1 : 0);
    EXPECT_TRUE(got == (c.commit ? value : std::string())) << got.size();
  }
  ASSERT_TRUE(db.Close());
  // And all of it is there when the file is opened again.
  auto again = Db::Open(path);
  ASSERT_TRUE(again) << again.error();
  std::string rows, check;
  ASSERT_TRUE((*again)->QueryOne("SELECT group_concat(n || ':' || length(v)) FROM t", {},
                                 [&](Row& r) -> Status {
                                   rows = ColText(r, 0);
                                   return {};
                                 }));
  EXPECT_EQ(rows, "1:100,2:3145728,4:100");
  ASSERT_TRUE((*again)->QueryOne("PRAGMA integrity_check", {}, [&](Row& r) -> Status {
    check = ColText(r, 0);
    return {};
  }));
  EXPECT_EQ(check, "ok");
  ASSERT_TRUE((*again)->Close());
}

// A write of gathered frames that the disk refuses fails the commit that ends them, as the
// system's own write would: nothing of it is seen, and the next commit is taken once there is room.
TEST(DbLogWritesTest, AFullDiskFailsTheCommitAndLosesNothingElse) {
  ludra::testing::TempDir tmp{"ludra-store"};
  const std::string path = tmp.file("db.sqlite");
  auto opened = OpenLogDb(path, "INSERT INTO t VALUES (1, 'kept')");
  ASSERT_TRUE(opened);
  Db& db = *opened;
  // A file size limit stands for a full disk: writes past it fail (EFBIG), the signal ignored.
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  const auto log_bytes = std::filesystem::file_size(path + "-wal");
  rlimit limit = old_limit;
  limit.rlim_cur = static_cast<rlim_t>(log_bytes + (1 << 20));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const std::string big(size_t{3} << 20, 'b');
  auto refused = db.Exec("INSERT INTO t VALUES (2, ?)", {big});
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &old_action, nullptr), 0);
  EXPECT_FALSE(refused);

  ASSERT_TRUE(db.Exec("INSERT INTO t VALUES (3, 'after')"));
  auto rows = [](Db& d) {
    std::string out;
    EXPECT_TRUE(
        d.QuerySnapshot("SELECT group_concat(n || ':' || v) FROM t", {}, [&](Row& r) -> Status {
          out = ColText(r, 0);
          return {};
        }));
    return out;
  };
  EXPECT_EQ(rows(db), "1:kept,3:after");
  ASSERT_TRUE(db.Close());
  auto again = Db::Open(path);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(rows(**again), "1:kept,3:after");
  ASSERT_TRUE((*again)->Close());
}

}  // namespace ludra::store::testing
