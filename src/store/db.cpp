#include "store/db.h"

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/allocator.h"
#include "base/errno_text.h"
#include "base/fmt.h"
#include "base/log.h"
#include "store/log_vfs.h"

namespace ludra::store {

namespace {

Error SqlError(const std::exception& e) { return Error::other(e.what()); }

// Puts a cached statement back into a clean state even when the caller's walk was cut short: reset,
// and its bindings, which may point at the caller's texts, let go of also when the reset reports
// the failure of the statement's last step.
struct ResetGuard {
  SQLite::Statement& st;
  ~ResetGuard() {
    try {
      st.reset();
    } catch (...) {
    }
    try {
      st.clearBindings();
    } catch (...) {
    }
  }
};

// The checkpoint thread's niceness: below the request threads (the list readers' 10 too).
constexpr int kCheckpointNice = 10;

// SQLite's memory: malloc's, but a large block (the record of a row with a brief of megabytes,
// built under the writer's lock) comes warm from base/allocator rather than faulted in page by page
// each time. Each block starts with its size and what it holds, 16 bytes to keep malloc's
// alignment.
struct SqliteBlock {
  size_t size;      // what SQLite asked for
  size_t capacity;  // what the block holds after this head
};
static_assert(sizeof(SqliteBlock) == 16);

SqliteBlock* HeadOf(void* p) { return static_cast<SqliteBlock*>(p) - 1; }

void* SqliteMalloc(int n) {
  const size_t size = static_cast<size_t>(n);
  const WarmBlock b = take_warm_block(sizeof(SqliteBlock) + size);
  if (b.data == nullptr) return nullptr;
  auto* head = static_cast<SqliteBlock*>(b.data);
  *head = {size, b.size - sizeof(SqliteBlock)};
  return head + 1;
}

void SqliteFree(void* p) {
  if (p == nullptr) return;
  SqliteBlock* head = HeadOf(p);
  give_warm_block({head, sizeof(SqliteBlock) + head->capacity});
}

void* SqliteRealloc(void* p, int n) {
  if (p == nullptr) return SqliteMalloc(n);
  const size_t size = static_cast<size_t>(n);
  SqliteBlock* head = HeadOf(p);
  if (sizeof(SqliteBlock) + std::max(size, head->capacity) < kWarmMin) {  // malloc's alone
    auto* moved = static_cast<SqliteBlock*>(std::realloc(head, sizeof(SqliteBlock) + size));
    if (moved == nullptr) return nullptr;
    *moved = {size, size};
    return moved + 1;
  }
  if (size <= head->capacity) {
    head->size = size;
    return p;
  }
  void* grown = SqliteMalloc(n);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, p, head->size);
  SqliteFree(p);
  return grown;
}

int SqliteSize(void* p) { return p == nullptr ? 0 : static_cast<int>(HeadOf(p)->size); }
int SqliteRoundup(int n) { return (n + 7) & ~7; }
int SqliteInit(void*) { return SQLITE_OK; }
void SqliteShutdown(void*) {}

// Settled once, before SQLite starts. SQLite counts every allocation it makes under one
// process-wide mutex unless told not to. Every connection's every statement goes through it, so a
// reader preempted while holding it stalls the writer and every other reader; nothing here reads
// those counts.
void ConfigureSqlite() {
  static std::once_flag once;
  // Refused (and harmless) when SQLite was started before this: it keeps its own ways.
  std::call_once(once, [] {
    static const sqlite3_mem_methods kMemory = {&SqliteMalloc,   &SqliteFree,    &SqliteRealloc,
                                                &SqliteSize,     &SqliteRoundup, &SqliteInit,
                                                &SqliteShutdown, nullptr};
    (void)sqlite3_config(SQLITE_CONFIG_MALLOC, &kMemory);
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)GatherLogWrites();
  });
}

}  // namespace

Result<std::unique_ptr<Db>> Db::Open(const std::string& path) {
  ConfigureSqlite();
  try {
    auto db = std::make_unique<SQLite::Database>(
        path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX);
    const char* file = sqlite3_db_filename(db->getHandle(), "main");
    auto out = std::unique_ptr<Db>(new Db(std::move(db)));
    sqlite3_commit_hook(out->db_->getHandle(), &Db::OnCommit, out.get());
    if (file != nullptr) out->path_ = file;
    return out;
  } catch (const std::exception& e) {
    return fail(SqlError(e));
  }
}

namespace {

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Error FileGoneError() {
  return Error{Errc::unavailable,
               "the database file was deleted or replaced while open; writes are refused until "
               "the coordinator is restarted"};
}

}  // namespace

std::string RestoreSteps(std::string_view db_path) {
  std::string db(db_path);
  return "To restore a backup: stop the coordinator; copy the backup over " + fmt::quote(db) +
         "; remove " + fmt::quote(db + "-wal") + " and " + fmt::quote(db + "-shm") +
         " beside it; start the coordinator again";
}

void Db::WatchFile() {
  struct stat st {};
  if (path_.empty() || ::stat(path_.c_str(), &st) != 0) return;
  file_dev_ = st.st_dev;
  file_ino_ = st.st_ino;
  watch_file_ = true;
}

Status Db::CheckFile() {
  if (file_gone_.load(std::memory_order_relaxed)) return fail(FileGoneError());
  if (!watch_file_) return {};
  const int64_t now = SteadyNanos();
  int64_t last = file_checked_.load(std::memory_order_relaxed);
  const int64_t interval = std::chrono::nanoseconds(kFileCheckInterval).count();
  // One caller per interval looks; the others go on with what was last seen.
  if (now - last < interval ||
      !file_checked_.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    return {};
  }
  return LookAtFile();
}

Status Db::LookAtFile() {
  if (file_gone_.load(std::memory_order_relaxed)) return fail(FileGoneError());
  if (!watch_file_) return {};
  struct stat st {};
  int rc = ::stat(path_.c_str(), &st);
  if (rc != 0 && errno != ENOENT && errno != ENOTDIR) return {};  // cannot tell; look again later
  if (rc == 0 && st.st_dev == file_dev_ && st.st_ino == file_ino_) return {};
  if (!file_gone_.exchange(true)) {
    log::line("database " + fmt::quote(path_) +
              (rc != 0 ? " was deleted" : " was replaced by another file") +
              " while open: writes are refused (503) until the coordinator is restarted. The "
              "open database can still be saved: POST /backup (ludra backup) as an "
              "administrator writes a copy of it into the backups folder. " +
              RestoreSteps(path_));
  }
  return fail(FileGoneError());
}

namespace {

// The failures that say the disk, not the statement, is at fault.
bool DiskFailure(int rc) { return (rc & 0xff) == SQLITE_IOERR || (rc & 0xff) == SQLITE_FULL; }

}  // namespace

Status Db::CountWrites(const std::string& name, std::atomic<uint64_t>& generation,
                       std::string_view triggers) {
  if (auto st = DefineSignal(name, [&generation] { generation.fetch_add(1); }); !st) return st;
  if (auto st = ExecBatch(triggers); !st) return st;
  std::lock_guard lock(mu_);
  write_counters_.emplace_back(&generation, std::string(triggers));
  return {};
}

Status Db::OnEveryOpen(std::string sql) {
  if (auto st = ExecBatch(sql); !st) return st;
  std::lock_guard lock(mu_);
  every_open_sql_ += sql;
  return {};
}

Status Db::DefineSignal(const std::string& name, std::function<void()> callback) {
  std::lock_guard lock(mu_);
  if (!db_) return fail(Errc::other, "sql: database is closed");
  auto fn = std::make_unique<std::function<void()>>(std::move(callback));
  auto call = [](sqlite3_context* ctx, int, sqlite3_value**) {
    (*static_cast<std::function<void()>*>(sqlite3_user_data(ctx)))();
    sqlite3_result_null(ctx);
  };
  try {
    db_->createFunction(name.c_str(), 0, false, fn.get(), call);
  } catch (const std::exception& e) {
    return fail(SqlError(e));
  }
  signals_.push_back({name, std::move(fn)});
  return {};
}

Status Db::CheckpointInBackground(int pages, int inline_pages) {
  std::lock_guard lock(mu_);
  if (!db_) return fail(Errc::other, "sql: database is closed");
  const char* file = sqlite3_db_filename(db_->getHandle(), "main");
  if (file == nullptr || file[0] == '\0' || ckpt_thread_.joinable()) return {};
  ckpt_pages_ = pages;
  ckpt_inline_pages_ = inline_pages;
  ckpt_inline_next_ = inline_pages;
  // Replaces SQLite's automatic checkpoint, which is a commit hook of the same kind.
  sqlite3_wal_hook(db_->getHandle(), &Db::OnWalCommit, this);
  ckpt_thread_ = std::jthread(
      [this, path = std::string(file)](std::stop_token stop) { RunCheckpoints(stop, path); });
  return {};
}

// Runs inside a commit on the main connection, under mu_.
int Db::OnWalCommit(void* self, sqlite3* db, const char* name, int pages) {
  auto* d = static_cast<Db*>(self);
  {
    std::lock_guard lock(d->ckpt_mu_);
    if (pages < d->ckpt_last_pages_) {
      // A log shorter than at the last commit has started over: nothing of it is copied yet.
      d->ckpt_inline_next_ = d->ckpt_inline_pages_;
      d->ckpt_copied_ = 0;
      ++d->ckpt_log_starts_;
    }
    d->ckpt_last_pages_ = pages;
  }
  if (pages >= d->ckpt_inline_next_) {
    // The thread has not kept up. Waiting out its round lets this checkpoint copy the whole log
    // (no commit can come in between: the caller holds the connection), so that the next commit
    // starts the log over instead of letting it grow without bound.
    std::lock_guard running(d->ckpt_run_mu_);
    int frames = -1;
    int copied = -1;
    if (int rc = sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
        rc != SQLITE_OK) {
      copied = -1;
      if (DiskFailure(rc)) d->SyncFailed("checkpoint", sqlite3_errmsg(db));
    }
    // With the whole log copied the next commit starts it over; should it not (a reader's slot
    // was taken just then), the commit after it tries again, as SQLite's own checkpoint would.
    // While a snapshot reader (a long list) holds the log, copying cannot reach its end: another
    // try waits for as much growth again, not for the very next commit.
    bool whole = frames > 0 && copied == frames;
    d->ckpt_inline_next_ = whole ? d->ckpt_inline_pages_ : pages + d->ckpt_inline_pages_;
    std::lock_guard lock(d->ckpt_mu_);
    ++d->ckpt_inline_runs_;
    if (copied >= 0) d->ckpt_copied_ = copied;
    // A round asked of the thread before this one would find nothing left to copy.
    if (whole) d->ckpt_wanted_ = false;
  } else if (pages >= d->ckpt_pages_) {
    bool wake = false;
    {
      std::lock_guard lock(d->ckpt_mu_);
      // Frames a checkpoint has copied already do not count again.
      if (pages - d->ckpt_copied_ >= d->ckpt_pages_ && !d->ckpt_wanted_) {
        wake = d->ckpt_wanted_ = true;
      }
    }
    if (wake) d->ckpt_cv_.notify_one();
  }
  return SQLITE_OK;
}

void Db::RunCheckpoints(std::stop_token stop, std::string path) {
  // Copying the log back is background work: under a crowd of large writes it takes a processor
  // of its own, and at the same priority it preempts the threads that hold the writer's lock,
  // whose every other writer then waits the longer. Should it fall behind, commits checkpoint
  // inline (OnWalCommit), so the log stays bounded all the same.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kCheckpointNice);
  std::unique_ptr<SQLite::Database> conn;
  for (;;) {
    {
      std::unique_lock lock(ckpt_mu_);
      if (!ckpt_cv_.wait_for(lock, stop, kTrailingSyncInterval, [&] { return ckpt_wanted_; })) {
        if (stop.stop_requested()) return;
        lock.unlock();
        // Commits no answer waited for are on disk within a second all the same.
        if (commits_.load() != commits_synced_.load() && !sync_failing_.load()) (void)SyncLog();
        continue;
      }
      ckpt_wanted_ = false;
    }
    // Held from before the first read, so that no snapshot of this connection stands in the way
    // of a checkpoint the committing thread runs.
    std::lock_guard running(ckpt_run_mu_);
    uint64_t starts = 0;
    {
      std::lock_guard lock(ckpt_mu_);
      // A checkpoint of a second connection must not begin on a log that is copied to its end:
      // the commit that starts the log over can then slip in between the checkpoint's reads of
      // the log's header, and SQLite before 3.51.3 records frames of the new log as copied that
      // never were, which corrupts the file. Only our own checkpoints copy (they hold
      // ckpt_run_mu_), and a commit cannot start over a log with frames left to copy, so frames
      // past the last copy keep the log from starting over until this checkpoint has begun.
      if (ckpt_last_pages_ <= ckpt_copied_) continue;
      starts = ckpt_log_starts_;
    }
    int copied = -1;  // unknown: what was copied before stands
    try {
      if (!conn) {
        conn = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE);
        conn->setBusyTimeout(5000);
        // A connection finds the log only with its first read; before that a checkpoint is a no-op.
        conn->exec("SELECT count(*) FROM sqlite_master");
      }
      // A passive checkpoint takes no lock that a commit needs; a busy answer (a backup's
      // checkpoint running) leaves the work to the next round or to the inline fallback.
      int frames = -1;
      if (int rc = sqlite3_wal_checkpoint_v2(conn->getHandle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                             &frames, &copied);
          rc != SQLITE_OK) {
        copied = -1;
        if (DiskFailure(rc)) SyncFailed("checkpoint", sqlite3_errmsg(conn->getHandle()));
      }
    } catch (const std::exception&) {
      // The connection could not be opened: commits fall back to checkpointing inline.
      conn.reset();
    }
    std::lock_guard lock(ckpt_mu_);
    ++ckpt_runs_;
    // A log that started over while this ran has nothing of it copied yet.
    if (ckpt_log_starts_ != starts) {
      ckpt_copied_ = 0;
    } else if (copied >= 0) {
      ckpt_copied_ = copied;
    }
  }
}

int64_t Db::InlineCheckpointsForTest() const {
  std::lock_guard lock(ckpt_mu_);
  return ckpt_inline_runs_;
}

int64_t Db::BackgroundCheckpointsForTest() const {
  std::lock_guard lock(ckpt_mu_);
  return ckpt_runs_;
}

void Db::StopCheckpoints() {
  if (!ckpt_thread_.joinable()) return;
  ckpt_thread_.request_stop();
  ckpt_thread_.join();
}

Db::~Db() { StopCheckpoints(); }

namespace {

// SQLite's handle of a statement just made on db: the newest of the connection's, provided its
// text is the statement's (else none, and its texts are bound as copies).
sqlite3_stmt* NewestStatement(sqlite3* db, const SQLite::Statement& st) {
  sqlite3_stmt* raw = sqlite3_next_stmt(db, nullptr);
  const char* text = raw != nullptr ? sqlite3_sql(raw) : nullptr;
  return text != nullptr && st.getQuery() == text ? raw : nullptr;
}

}  // namespace

Db::Prepared& Db::Prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) return it->second;
  Prepared made;
  made.st = std::make_unique<SQLite::Statement>(*db_, std::string(sql));
  made.raw = NewestStatement(db_->getHandle(), *made.st);
  return cache_.emplace(std::string(sql), std::move(made)).first->second;
}

void Db::Bind(SQLite::Statement& st, sqlite3_stmt* raw, const Param* first, const Param* last) {
  int i = 1;
  for (const Param* it = first; it != last; ++it) {
    const Param& p = *it;
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::nullptr_t>) {
            st.bind(i);
          } else if constexpr (std::is_same_v<V, int64_t>) {
            st.bind(i, static_cast<int64_t>(v));
          } else if constexpr (std::is_same_v<V, double>) {
            st.bind(i, v);
          } else if (raw != nullptr) {
            // Where it is: a brief of megabytes is not copied twice over under the writer's lock.
            // A text without storage is still a text, not NULL.
            const char* data = v.data() != nullptr ? v.data() : "";
            int rc = sqlite3_bind_text64(raw, i, data, v.size(), SQLITE_STATIC, SQLITE_UTF8);
            if (rc != SQLITE_OK) throw SQLite::Exception(sqlite3_db_handle(raw), rc);
          } else {
            st.bind(i, std::string(v));
          }
        },
        p.v);
    ++i;
  }
}

Result<ExecResult> Db::Exec(std::string_view sql, Params params) {
  if (auto st = CheckFile(); !st) return fail(st.error());
  std::lock_guard lock(mu_);
  if (!db_) return fail(Errc::other, "sql: database is closed");
  if (tx_depth_ == 0 && WaitingRider() != nullptr) {
    // A transaction of its own, so that the rider commits with what it writes (one that writes
    // nothing takes no rider).
    ExecResult out;
    Status st = Transaction([&]() -> Status {
      auto r = ExecLocked(sql, params);
      if (!r) return fail(r.error());
      out = *r;
      return {};
    });
    if (!st) return fail(st.error());
    return out;
  }
  return ExecLocked(sql, params);
}

Result<ExecResult> Db::ExecLocked(std::string_view sql, Params params) {
  try {
    Prepared& prepared = Prepare(sql);
    SQLite::Statement& st = *prepared.st;
    ResetGuard guard{st};
    Bind(st, prepared.raw, params.begin(), params.end());
    while (st.executeStep()) {
    }
    ExecResult r;
    r.changes = sqlite3_changes64(db_->getHandle());
    r.last_insert_id = db_->getLastInsertRowid();
    return r;
  } catch (const std::exception& e) {
    return fail(SqlError(e));
  }
}

Status Db::ExecBatch(std::string_view sql) {
  if (auto st = CheckFile(); !st) return st;
  std::lock_guard lock(mu_);
  if (!db_) return fail(Errc::other, "sql: database is closed");
  try {
    db_->exec(std::string(sql));
    return {};
  } catch (const std::exception& e) {
    return fail(SqlError(e));
  }
}

Status Db::Query(std::string_view sql, Params params, const std::function<Status(Row&)>& on_row) {
  return QueryRange(sql, params.begin(), params.end(), on_row);
}

Status Db::Query(std::string_view sql, const ParamList& params,
                 const std::function<Status(Row&)>& on_row) {
  return QueryRange(sql, params.data(), params.data() + params.size(), on_row);
}

Status Db::QueryRange(std::string_view sql, const Param* first, const Param* last,
                      const std::function<Status(Row&)>& on_row) {
  std::lock_guard lock(mu_);
  if (!db_) return fail(Errc::other, "sql: database is closed");
  try {
    Prepared& prepared = Prepare(sql);
    SQLite::Statement& st = *prepared.st;
    ResetGuard guard{st};
    Bind(st, prepared.raw, first, last);
    while (st.executeStep()) {
      Status s = on_row(st);
      if (!s) return s;
    }
    return {};
  } catch (const std::exception& e) {
    return fail(SqlError(e));
  }
}

// Readers are few (one per long read in flight) and each streams its rows rather than caching
// them, so a small page cache is enough and keeps twenty at once within a few megabytes.
constexpr size_t kIdleReaders = 4;
constexpr std::string_view kReaderCacheKiB = "-512";

Result<std::unique_ptr<SQLite::Database>> Db::TakeReader() {
  {
    std::lock_guard lock(readers_mu_);
    if (closed_) return fail(Errc::other, "sql: database is closed");
    if (reopening_) {
      return fail(Errc::unavailable, "the database is being opened again after failed syncs");
    }
    ++readers_out_;
    if (!idle_readers_.empty()) {
      auto conn = std::move(idle_readers_.back());
      idle_readers_.pop_back();
      return conn;
    }
  }
  try {
    auto conn = std::make_unique<SQLite::Database>(
        path_, SQLite::OPEN_READONLY | SQLite::OPEN_NOMUTEX | SQLite::OPEN_PRIVATECACHE);
    conn->setBusyTimeout(5000);
    conn->exec("PRAGMA cache_size=" + std::string(kReaderCacheKiB));
    return conn;
  } catch (const std::exception& e) {
    ReturnReader(nullptr);
    return fail(SqlError(e));
  }
}

void Db::ReturnReader(std::unique_ptr<SQLite::Database> conn) {
  std::unique_lock lock(readers_mu_);
  if (conn && !closed_ && !reopening_ && idle_readers_.size() < kIdleReaders) {
    idle_readers_.push_back(std::move(conn));
  } else if (conn) {
    // Closed before it counts as back: a reopen waits for the last connection to be gone.
    lock.unlock();
    conn.reset();
    lock.lock();
  }
  --readers_out_;
  readers_cv_.notify_all();
}

Status Db::QuerySnapshot(std::string_view sql, const ParamList& params,
                         const std::function<Status(Row&)>& on_row) {
  if (path_.empty()) return Query(sql, params, on_row);
  auto conn = TakeReader();
  // A reader cannot be opened when the file was deleted or replaced under the store (or the
  // process is out of descriptors): the writer's connection still reads what it opened, a page at
  // a time, so reads go on.
  if (!conn) return Query(sql, params, on_row);
  Status out;
  try {
    // Not cached: a statement left prepared would keep nothing worth keeping, and one prepare per
    // long read costs nothing beside its rows.
    SQLite::Statement st(**conn, std::string(sql));
    Bind(st, NewestStatement((*conn)->getHandle(), st), params.data(),
         params.data() + params.size());
    while (st.executeStep()) {
      out = on_row(st);
      if (!out) break;
    }
  } catch (const std::exception& e) {
    out = fail(SqlError(e));
  }
  // The statement is gone, and with it the snapshot: the connection holds no read open.
  ReturnReader(std::move(*conn));
  return out;
}

namespace {

// What a step of the copy gives: a few megabytes, so that memory stays small.
constexpr int kCopyStepPages = 1024;

Error SqliteFailure(sqlite3* db, int rc) {
  return Error::other(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

// A connection closed on every way out.
struct Conn {
  sqlite3* db = nullptr;
  ~Conn() { sqlite3_close_v2(db); }
};

Status RunSql(sqlite3* db, const char* sql) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(SqliteFailure(db, rc));
  return {};
}

// Copies src into dst page by page. src must already read one snapshot, so that the copy is that
// snapshot whatever commits meanwhile.
Status CopyPages(sqlite3* src, sqlite3* dst) {
  sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
  if (b == nullptr) return fail(SqliteFailure(dst, SQLITE_ERROR));
  int rc;
  do {
    rc = sqlite3_backup_step(b, kCopyStepPages);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(5);
  } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
  int finished = sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) return fail(SqliteFailure(dst, rc));
  if (finished != SQLITE_OK) return fail(SqliteFailure(dst, finished));
  return {};
}

// The copy of a WAL database is marked as one, so that whoever opened it (to read it, or to put
// it back) would make a log and its index beside it. Marked back to a plain rollback file, it is
// one file that opens as it is.
Status MarkRollbackJournal(const std::string& dest) {
  Conn db;
  int rc = sqlite3_open_v2(dest.c_str(), &db.db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) return fail(SqliteFailure(db.db, rc));
  return RunSql(db.db, "PRAGMA journal_mode=DELETE");
}

Status CopyWhole(sqlite3* src, const std::string& dest) {
  {
    Conn dst;
    int rc =
        sqlite3_open_v2(dest.c_str(), &dst.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) return fail(SqliteFailure(dst.db, rc));
    // The copy is synced once, whole, by the caller; a journal of its own would only double the
    // writing of a file that nobody reads before it is renamed.
    if (auto st = RunSql(dst.db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF"); !st) {
      return st;
    }
    if (auto st = CopyPages(src, dst.db); !st) return st;
  }
  return MarkRollbackJournal(dest);
}

}  // namespace

Status Db::CopyTo(const std::string& dest) {
  // Once the file is gone from its path, the connection still open on it is the one way left to
  // its rows: the copy holds that connection (writes are refused by then anyway).
  auto copy_open = [&]() -> Status {
    std::lock_guard lock(mu_);
    if (!db_) return fail(Errc::other, "sql: database is closed");
    return CopyWhole(db_->getHandle(), dest);
  };
  if (path_.empty() || !LookAtFile()) return copy_open();
  // A connection of its own, as a reader's: the database is not opened again under it.
  {
    std::lock_guard lock(readers_mu_);
    if (reopening_) {
      return fail(Errc::unavailable, "the database is being opened again after failed syncs");
    }
    ++readers_out_;
  }
  struct Out {
    Db* db;
    ~Out() { db->ReturnReader(nullptr); }
  } out{this};
  Conn src;
  int rc = sqlite3_open_v2(path_.c_str(), &src.db, SQLITE_OPEN_READONLY, nullptr);
  // Looked at again: the path may have lost the file (or got another) while it was opened.
  if (!LookAtFile()) return copy_open();
  if (rc != SQLITE_OK) return fail(SqliteFailure(src.db, rc));
  sqlite3_busy_timeout(src.db, 5000);
  // One read transaction for the whole copy: every step reads the same snapshot, and no commit
  // elsewhere makes the copy start over. The log cannot be checkpointed past it meanwhile.
  if (auto st = RunSql(src.db, "BEGIN; SELECT count(*) FROM sqlite_master"); !st) return st;
  Status copied = CopyWhole(src.db, dest);
  (void)RunSql(src.db, "COMMIT");
  return copied;
}

Status Db::QueryOne(std::string_view sql, Params params,
                    const std::function<Status(Row&)>& on_row) {
  bool found = false;
  Status s = Query(sql, params, [&](Row& r) -> Status {
    if (found) return {};
    found = true;
    return on_row(r);
  });
  if (!s) return s;
  if (!found) return fail(Errc::not_found, "not found");
  return {};
}

Status Db::RunLocked(std::string_view sql) {
  try {
    SQLite::Statement& st = *Prepare(sql).st;
    ResetGuard guard{st};
    while (st.executeStep()) {
    }
    return {};
  } catch (const std::exception& e) {
    return fail(SqlError(e));
  }
}

void Db::RollBackLocked(bool outer, const std::string& savepoint) {
  if (outer) {
    // Some failures (a full disk, an I/O error) end the transaction inside SQLite already.
    if (!sqlite3_get_autocommit(db_->getHandle())) (void)RunLocked("ROLLBACK");
    return;
  }
  (void)RunLocked("ROLLBACK TO " + savepoint);
  (void)RunLocked("RELEASE " + savepoint);
}

Status Db::Transaction(const std::function<Status()>& body) {
  if (auto st = CheckFile(); !st) return st;
  std::lock_guard lock(mu_);
  if (!db_) return fail(Errc::other, "sql: database is closed");
  const bool outer = tx_depth_ == 0;
  const std::string savepoint = "tx" + std::to_string(tx_depth_);
  // IMMEDIATE takes the write lock at once, so the commit cannot meet another writer's lock.
  if (auto st = RunLocked(outer ? std::string("BEGIN IMMEDIATE") : "SAVEPOINT " + savepoint); !st) {
    return fail(wrap("begin transaction", st.error()));
  }
  const int64_t changes_before = outer ? sqlite3_total_changes64(db_->getHandle()) : 0;
  ++tx_depth_;
  Status st = body();
  --tx_depth_;
  if (!db_) return st.has_value() ? fail(Errc::other, "sql: database is closed") : st;
  if (st && outer) st = Ride(changes_before);
  if (st && outer && fail_commits_for_test_) {
    st = fail(Errc::other, "commit transaction: database or disk is full");
  }
  Rider* rider = outer ? WaitingRider() : nullptr;
  if (st) {
    auto done = RunLocked(outer ? std::string("COMMIT") : "RELEASE " + savepoint);
    if (done) {
      if (rider != nullptr && rider->riding_) rider->rode_ = true;
      return {};
    }
    st = fail(wrap("commit transaction", done.error()));
  }
  if (rider != nullptr) rider->riding_ = false;
  RollBackLocked(outer, savepoint);
  return st;
}

Status Db::Close() {
  std::lock_guard lock(mu_);
  // The thread never takes mu_, so joining it here is safe, and two closes cannot both join. It
  // syncs (sync_mu_) too, so it is stopped before that is taken.
  StopCheckpoints();
  std::lock_guard syncing(sync_mu_);
  {
    std::lock_guard readers(readers_mu_);
    closed_ = true;
    idle_readers_.clear();
  }
  try {
    cache_.clear();
    db_.reset();
    return {};
  } catch (const std::exception& e) {
    return fail(SqlError(e));
  }
}

std::string SqlText(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string ColText(Row& r, int i) {
  auto c = r.getColumn(i);
  if (c.isNull()) return {};
  return c.getString();
}

void ColTextInto(Row& r, int i, std::string& out) {
  auto c = r.getColumn(i);
  if (c.isNull()) return out.clear();
  out.assign(static_cast<const char*>(c.getBlob()), static_cast<size_t>(c.getBytes()));
}

int64_t ColInt(Row& r, int i) {
  auto c = r.getColumn(i);
  if (c.isNull()) return 0;
  return c.getInt64();
}

double ColReal(Row& r, int i) {
  auto c = r.getColumn(i);
  if (c.isNull()) return 0;
  return c.getDouble();
}

}  // namespace ludra::store
