// The store's one SQLite connection, shared by every thread under one mutex, with a cache of
// prepared statements. Every statement reads its rows to the end before the next one runs.
// Long reads (whole-table lists) may instead run on read-only connections of their own, each a
// snapshot of the file, so that they never hold the one connection up.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/text_hash.h"
#include "store/records_names.h"

namespace ludra::store {

// One bound parameter: NULL, integer, real or text.
struct Param {
  std::variant<std::nullptr_t, int64_t, double, std::string_view> v;
  Param(std::nullptr_t) : v(nullptr) {}
  Param(bool b) : v(static_cast<int64_t>(b ? 1 : 0)) {}
  Param(int i) : v(static_cast<int64_t>(i)) {}
  Param(long i) : v(static_cast<int64_t>(i)) {}
  Param(long long i) : v(static_cast<int64_t>(i)) {}
  Param(double d) : v(d) {}
  Param(std::string_view s) : v(s) {}
  Param(const std::string& s) : v(std::string_view(s)) {}
  Param(const char* s) : v(std::string_view(s)) {}
};

using Params = std::initializer_list<Param>;
// Parameters whose number is known only at run time (optional filters).
using ParamList = std::vector<Param>;

struct ExecResult {
  int64_t changes = 0;  // rows changed by the statement
  int64_t last_insert_id = 0;
};

// A row during a query; valid only inside the row callback.
using Row = SQLite::Statement;

// The README's steps that put a backup in place of the database file at db_path, as a log line
// gives them.
std::string RestoreSteps(std::string_view db_path);

class Db {
 public:
  // Opens (or creates) the file. The caller runs pragmas and the schema.
  static Result<std::unique_ptr<Db>> Open(const std::string& path);

  // Runs one statement with bound parameters. The error message is SQLite's own text.
  [[nodiscard]] Result<ExecResult> Exec(std::string_view sql, Params params = {});

  // Runs a batch of statements without parameters (the schema).
  [[nodiscard]] Status ExecBatch(std::string_view sql);

  // Runs a query and calls on_row for each row, in order. on_row may stop the walk by returning an
  // error, which is returned as it stands. A failure of SQLite itself is returned with its text.
  [[nodiscard]] Status Query(std::string_view sql, Params params,
                             const std::function<Status(Row&)>& on_row);
  [[nodiscard]] Status Query(std::string_view sql, const ParamList& params,
                             const std::function<Status(Row&)>& on_row);

  // Runs a read-only query on a connection of its own rather than the shared one: the rows are one
  // snapshot, taken when the first is read, while commits on the shared connection go on. on_row
  // may take as long as it likes (write to a slow client) and stop the walk by returning an error,
  // which is returned as it stands. A database without a file runs it on the shared connection.
  [[nodiscard]] Status QuerySnapshot(std::string_view sql, const ParamList& params,
                                     const std::function<Status(Row&)>& on_row);

  // Runs a query expected to give at most one row; not-found ("not found") when it gives none.
  [[nodiscard]] Status QueryOne(std::string_view sql, Params params,
                                const std::function<Status(Row&)>& on_row);

  // Runs body as one transaction (BEGIN IMMEDIATE ... COMMIT) while holding the connection, so no
  // other thread's statement lands inside it. A failure of body, or of the commit, rolls back
  // everything body wrote and is returned as it stands. Inside another transaction on this
  // thread it becomes a savepoint of that one. body may run statements on this Db and store
  // operations that take no lock but the connection's: never one that takes a store lock
  // ordered before it (dispatch, audit appends).
  [[nodiscard]] Status Transaction(const std::function<Status()>& body);

  // Moves write-ahead-log checkpoints off the committing thread: once a commit leaves at least
  // `pages` pages in the log, a thread of the Db's own copies them back into the database over a
  // second connection while commits go on. Only when the log reaches `inline_pages` (the
  // background thread cannot keep up, or cannot run) does the commit that crossed it checkpoint
  // on the spot, as SQLite's automatic checkpoint would. Call once, after journal_mode=WAL;
  // does nothing for a database without a file.
  Status CheckpointInBackground(int pages, int inline_pages);

  // Background checkpoints run so far (for tests).
  int64_t BackgroundCheckpointsForTest() const;
  // Checkpoints run inside a commit so far (for tests).
  int64_t InlineCheckpointsForTest() const;

  // Defines `name()` on this connection only: an SQL function of no arguments that calls
  // callback and answers NULL. Temporary triggers call it to tell the process of a write as it
  // happens, inside the writer's statement; no other program sees the function or the triggers.
  Status DefineSignal(const std::string& name, std::function<void()> callback);
  // Defines the signal `name()` to add one to generation, then runs `triggers`: the temporary
  // triggers that call it at every write the caller's remembered reads depend on.
  Status CountWrites(const std::string& name, std::atomic<uint64_t>& generation,
                     std::string_view triggers);

  // Writes a consistent copy of the whole database to the new file dest (SQLite's online backup,
  // in steps) from a read snapshot on a connection of its own: commits on the shared connection
  // go on while it copies. dest is neither synced nor renamed here. A database without a file,
  // or whose file was deleted or replaced under it (CheckFile), is copied from the shared
  // connection, which it then holds.
  [[nodiscard]] Status CopyTo(const std::string& dest);

  // Remembers which file the path names now, for CheckFile; call once, after the first statement
  // has made the file, before other threads use the Db.
  void WatchFile();
  // Fails (unavailable) once the database file is no longer the one opened: deleted, or another
  // file put in its place. Writes on this connection would go into a file nobody will open again,
  // so Exec, ExecBatch and Transaction refuse them from then on; the first sight is logged. The
  // file is looked at no more often than every kFileCheckInterval, whoever asks.
  [[nodiscard]] Status CheckFile();
  static constexpr std::chrono::milliseconds kFileCheckInterval{250};
  // Makes every commit of Transaction fail as a full disk would (for tests).
  void FailCommitsForTest(bool on) { fail_commits_for_test_ = on; }

  // Syncs the write-ahead log to disk: every commit made before the call survives a power cut
  // once it passes (commits are synced only at checkpoints otherwise). Callers that start
  // together share one sync. A failure is an outage: logged (at most once a minute) and kept until
  // a sync passes again (CheckSynced). Nothing to do for a database without a file.
  [[nodiscard]] Status SyncLog();
  // Fails (unavailable) while the disk fails syncs: from a failed sync or checkpoint until a sync
  // of the log and the file passes again, which a call tries at most every kSyncRetryInterval.
  // Nothing written since the last good sync is trusted then (a failed sync may have dropped
  // pages that reads still find): the connections are closed, the log is cut back to what that
  // sync covered, and the file is opened again from disk before writes are taken.
  [[nodiscard]] Status CheckSynced();
  // Runs sql (pragmas) now and on every connection the Db opens in place of this one.
  [[nodiscard]] Status OnEveryOpen(std::string sql);
  // Times the database was opened again after failed syncs (for tests).
  int64_t ReopensForTest() const { return reopens_.load(); }
  static constexpr std::chrono::seconds kSyncRetryInterval{1};
  // Whether a sync or checkpoint failed and none has passed since; reads a flag only.
  bool SyncFailing() const { return sync_failing_.load(std::memory_order_relaxed); }
  // Makes every sync fail as a failing disk would (for tests).
  void FailSyncsForTest(bool on) { fail_syncs_for_test_ = on; }
  // Syncs of the log run so far (for tests).
  int64_t SyncsForTest() const { return syncs_run_.load(); }

  // A write the calling thread commits on this database while a Rider lives takes the rider's
  // statements into its transaction, just before the COMMIT: so a request's audit row commits with
  // whatever its handler changes, in one transaction, however the handler writes. An autocommit
  // write (Exec outside a transaction) runs in a transaction of its own for it. A failure of the
  // rider rolls the write back and fails it. The rider rides one commit; later ones go without.
  class Rider {
   public:
    Rider(Db& db, std::function<Status()> ride);
    ~Rider();
    Rider(const Rider&) = delete;
    Rider& operator=(const Rider&) = delete;
    // Whether a commit took it.
    bool Rode() const { return rode_; }

   private:
    friend class Db;
    Db& db_;
    std::function<Status()> ride_;
    Rider* outer_;
    bool riding_ = false;  // written into the open transaction, not yet committed
    bool rode_ = false;
  };
  // Commits made while it lives carry no rider (the group commit of queued rows, which writes
  // rows of its own).
  class RiderPause {
   public:
    RiderPause();
    ~RiderPause();
    RiderPause(const RiderPause&) = delete;
    RiderPause& operator=(const RiderPause&) = delete;

   private:
    Rider* paused_;
  };

  // Whether the calling thread has committed a write on this database since it last called
  // ForgetThreadCommits (or, for a group commit, had its entry committed by another thread:
  // NoteThreadCommit). What answers a request reads it to sync before the answer goes out.
  bool ThreadCommitted() const;
  // Marks the calling thread as having committed on this database (its queued row was written by
  // another thread's commit).
  void NoteThreadCommit();
  // Forgets every database the calling thread committed on: called as a request begins.
  static void ForgetThreadCommits();
  // Syncs the log once a second while commits made since the last sync wait for one (commits
  // whose answer went out before them, and commits of background work); runs on the checkpoint
  // thread, so only once CheckpointInBackground has started it.
  static constexpr std::chrono::seconds kTrailingSyncInterval{1};

  Status Close();
  ~Db();

 private:
  explicit Db(std::unique_ptr<SQLite::Database> db) : db_(std::move(db)) {}
  static int OnWalCommit(void* self, sqlite3* db, const char* name, int pages);
  static int OnCommit(void* self);
  void RunCheckpoints(std::stop_token stop, std::string path);
  void StopCheckpoints();
  // A statement of the writer's connection, with SQLite's own handle of it when found: texts are
  // bound to that without a copy.
  struct Prepared {
    std::unique_ptr<SQLite::Statement> st;
    sqlite3_stmt* raw = nullptr;
  };
  Prepared& Prepare(std::string_view sql);  // caller holds mu_
  Status RunLocked(std::string_view sql);   // caller holds mu_
  // CheckFile's look at the path, now, whenever it was last looked at.
  Status LookAtFile();
  void RollBackLocked(bool outer, const std::string& savepoint);
  // Closes every connection, cuts the log back to what the last good sync covered and opens the
  // file again (db_sync.cpp). Caller holds mu_ and sync_mu_; the checkpoint thread is stopped.
  Status ReopenLocked();
  Status CloseForReopen();  // the first half of ReopenLocked
  // Makes the main connection's hooks, functions, pragmas and triggers (db_sync.cpp).
  Status PrepareConnection();
  // The calling thread's rider for this database that has not ridden yet, or null.
  Rider* WaitingRider();
  // Runs the waiting rider, if any, when the open transaction changed rows since changes_before.
  Status Ride(int64_t changes_before);
  Result<ExecResult> ExecLocked(std::string_view sql, Params params);  // caller holds mu_
  // Syncs the log, and the database file too when whole is set, through SQLite's own files.
  Status SyncFiles(bool whole);
  // Marks the disk as failing syncs and logs it, at most once a minute.
  void SyncFailed(std::string_view what, std::string_view why);
  // Binds the parameters to st; with raw (st's own handle), texts are bound where they are, so
  // they must outlive the statement's run (every caller resets it before returning).
  static void Bind(SQLite::Statement& st, sqlite3_stmt* raw, const Param* first, const Param* last);
  Status QueryRange(std::string_view sql, const Param* first, const Param* last,
                    const std::function<Status(Row&)>& on_row);
  // A reader connection from the idle ones, or a new one; handed back by ReturnReader.
  Result<std::unique_ptr<SQLite::Database>> TakeReader();
  void ReturnReader(std::unique_ptr<SQLite::Database> conn);

  // Guards db_, cache_ and tx_depth_. Recursive so that a transaction's body can call the same
  // statement helpers (and store operations built on them) as any caller.
  std::recursive_mutex mu_;
  std::unique_ptr<SQLite::Database> db_;
  int tx_depth_ = 0;  // transactions open on the thread holding mu_
  // Looked up by the caller's text without copying it.
  std::unordered_map<std::string, Prepared, TextHash, std::equal_to<>> cache_;
  // DefineSignal's functions and CountWrites' triggers and counters, made again on a reopen.
  struct Signal {
    std::string name;
    std::unique_ptr<std::function<void()>> callback;
  };
  std::vector<Signal> signals_;
  std::vector<std::pair<std::atomic<uint64_t>*, std::string>> write_counters_;
  std::string every_open_sql_;  // OnEveryOpen's

  // Read-only connections for QuerySnapshot, kept for reuse up to a few; empty path_ when the
  // database has no file.
  std::mutex readers_mu_;
  std::string path_;
  std::vector<std::unique_ptr<SQLite::Database>> idle_readers_;
  bool closed_ = false;
  int readers_out_ = 0;     // taken and not yet handed back
  bool reopening_ = false;  // no reader is handed out while the file is opened again
  std::condition_variable readers_cv_;

  // Background checkpoints: the commit hook raises `ckpt_wanted_`, the thread clears it.
  int ckpt_pages_ = 0;
  int ckpt_inline_pages_ = 0;
  // Where the next inline checkpoint is due; read and written by the commit hook only, under mu_.
  int ckpt_inline_next_ = 0;
  mutable std::mutex ckpt_mu_;
  std::mutex ckpt_run_mu_;  // held for each checkpoint, inline or on the thread
  std::condition_variable_any ckpt_cv_;
  bool ckpt_wanted_ = false;
  // The log's length at the last commit, the frames of it the last checkpoint had copied, and
  // how often it has started over.
  int ckpt_last_pages_ = 0;
  int ckpt_copied_ = 0;
  uint64_t ckpt_log_starts_ = 0;
  int64_t ckpt_runs_ = 0;
  int64_t ckpt_inline_runs_ = 0;
  // The file opened (device and inode; watched only when the database has a file), when it was
  // last looked at (steady clock, nanoseconds), and whether it is gone.
  bool watch_file_ = false;
  dev_t file_dev_ = 0;
  ino_t file_ino_ = 0;
  std::atomic<int64_t> file_checked_{0};
  std::atomic<bool> file_gone_{false};
  std::atomic<bool> fail_commits_for_test_{false};

  // Syncs: sync_mu_ is held by the one sync running (and by Close, so the files stay open for
  // it); never taken with mu_ held by the syncing thread. A caller's ticket is covered once
  // synced_upto_ reaches it.
  std::mutex sync_mu_;
  std::atomic<uint64_t> sync_tickets_{0};
  uint64_t synced_upto_ = 0;  // guarded by sync_mu_
  std::atomic<bool> sync_failing_{false};
  std::atomic<int64_t> sync_tried_{0};  // steady nanoseconds of the last retry while failing
  std::mutex sync_log_mu_;              // guards the two below
  int64_t sync_logged_ = 0;             // steady nanoseconds of the last line about failing syncs
  int64_t sync_failures_unlogged_ = 0;
  std::atomic<bool> fail_syncs_for_test_{false};
  std::atomic<int64_t> syncs_run_{0};
  // What the last good sync of the log covered: its frames, in which of the log's starts (-1:
  // nothing known, as at open, when the log found is trusted whole). Guarded by sync_mu_.
  int64_t synced_frames_ = -1;
  uint64_t synced_starts_ = 0;
  std::atomic<int64_t> reopens_{0};
  // Commits made (the commit hook counts them) and how many of them the last good sync covers.
  std::atomic<uint64_t> commits_{0};
  std::atomic<uint64_t> commits_synced_{0};

  std::jthread ckpt_thread_;  // last: stopped before anything it uses goes
};

// A fixed word of ours (a state, a template name) as an SQL string literal, for statements built
// once from the word lists: their text, and so their plan, is the same as if the word were spelled
// in it. Quotes are doubled, though the words have none.
std::string SqlText(std::string_view word);

// Column helpers that treat NULL as the zero value.
std::string ColText(Row& r, int i);
// ColText into out, reusing its buffer: rows read into the same records page after page allocate
// nothing for texts that fit.
void ColTextInto(Row& r, int i, std::string& out);
int64_t ColInt(Row& r, int i);
double ColReal(Row& r, int i);

}  // namespace ludra::store
