// Syncs of the log, what rides a commit, and what follows a failed sync. The answers to writes wait
// for a sync of the write-ahead log (SyncLog), shared by callers that start together; the commit
// hook tells each thread what it committed. A sync that fails may have dropped the pages it was
// given while reads still find them (Linux marks them clean), so a later sync that passes does not
// bring them back: whatever the log holds past the last good sync is not on disk, and a power cut
// would cut the log there, and with it every later frame. So after a failure the connections are
// closed, the log is cut back to what that sync covered, and the file is opened from disk again: a
// report retried then is written anew rather than found "already taken" in memory.
#include <SQLiteCpp/Exception.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "base/errno_text.h"
#include "base/fmt.h"
#include "base/log.h"
#include "store/db.h"

namespace ludra::store {

namespace {

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr std::chrono::minutes kSyncLogInterval{1};

Error SyncFailingError() {
  return Error{Errc::unavailable,
               "the database's disk fails to sync: writes are refused until a sync passes again"};
}

// How long a reopen waits for long reads on connections of their own to finish.
constexpr std::chrono::seconds kReadersWait{30};

// The bytes of a log of frames frames of page_size pages: its header, then each frame's header
// and page.
int64_t LogBytes(int64_t frames, int64_t page_size) {
  return frames == 0 ? 0 : 32 + frames * (page_size + 24);
}

}  // namespace

void Db::SyncFailed(std::string_view what, std::string_view why) {
  sync_failing_.store(true);
  const int64_t now = SteadyNanos();
  std::string more;
  {
    std::lock_guard lock(sync_log_mu_);
    if (sync_logged_ != 0 &&
        now - sync_logged_ < std::chrono::nanoseconds(kSyncLogInterval).count()) {
      ++sync_failures_unlogged_;
      return;
    }
    if (sync_failures_unlogged_ > 0) {
      more =
          " (" + std::to_string(sync_failures_unlogged_) + " more failure(s) since the last line)";
    }
    sync_logged_ = now;
    sync_failures_unlogged_ = 0;
  }
  log::line("database " + fmt::quote(path_) + ": " + std::string(what) +
            " failed: " + std::string(why) + more +
            "; writes are refused (503) and /healthz is unhealthy until a sync passes again");
}

Status Db::SyncFiles(bool whole) {
  if (!db_) return fail(Errc::other, "sql: database is closed");
  ++syncs_run_;
  if (fail_syncs_for_test_) {
    return fail(Errc::unavailable, "sync " + path_ + "-wal: input/output error");
  }
  sqlite3* h = db_->getHandle();
  auto sync = [&](int op, std::string_view name) -> Status {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(h, "main", op, &file) != SQLITE_OK || file == nullptr ||
        file->pMethods == nullptr) {
      return {};  // not open (no log yet): nothing of it to sync
    }
    errno = 0;
    int rc = file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
    int err = errno;
    if (rc == SQLITE_OK) return {};
    return fail(Errc::unavailable, "sync " + path_ + std::string(name) + ": " +
                                       (err != 0 ? errno_text(err) : sqlite3_errstr(rc)));
  };
  if (auto st = sync(SQLITE_FCNTL_JOURNAL_POINTER, "-wal"); !st) return st;
  if (whole) return sync(SQLITE_FCNTL_FILE_POINTER, "");
  return {};
}

namespace {

// The databases this thread committed on since its request began; compared, never dereferenced.
constexpr size_t kThreadCommitSlots = 4;
thread_local std::array<const Db*, kThreadCommitSlots> t_committed{};

}  // namespace

int Db::OnCommit(void* self) {
  auto* d = static_cast<Db*>(self);
  d->commits_.fetch_add(1, std::memory_order_relaxed);
  d->NoteThreadCommit();
  return 0;  // the commit goes ahead
}

void Db::NoteThreadCommit() {
  for (auto& slot : t_committed) {
    if (slot == this) return;
    if (slot == nullptr) {
      slot = this;
      return;
    }
  }
  // More databases than slots in one request: the last slot stands for this one too, and an
  // extra sync costs less than a missed one.
  t_committed.back() = this;
}

bool Db::ThreadCommitted() const {
  return std::find(t_committed.begin(), t_committed.end(), this) != t_committed.end();
}

void Db::ForgetThreadCommits() { t_committed.fill(nullptr); }

Status Db::SyncLog() {
  if (path_.empty()) return {};
  // A sync that passes after one failed does not bring back what that one dropped: nothing is
  // on disk for sure until the database is opened again (CheckSynced).
  if (sync_failing_.load()) return fail(SyncFailingError());
  // Taken after the caller's commit: a sync that starts later covers it.
  const uint64_t ticket = sync_tickets_.fetch_add(1) + 1;
  std::lock_guard lock(sync_mu_);
  if (synced_upto_ >= ticket) return {};
  const uint64_t upto = sync_tickets_.load();
  const uint64_t commits = commits_.load();
  int64_t frames = 0;
  uint64_t starts = 0;
  {
    // The log as the last commit left it: all of it is on disk once the sync passes.
    std::lock_guard ckpt(ckpt_mu_);
    frames = ckpt_last_pages_;
    starts = ckpt_log_starts_;
  }
  Status st = SyncFiles(false);
  if (st) {
    synced_upto_ = upto;
    commits_synced_.store(commits);
    synced_frames_ = frames;
    synced_starts_ = starts;
    return {};
  }
  SyncFailed("sync", st.error().message);
  return st;
}

Status Db::CheckSynced() {
  if (!sync_failing_.load(std::memory_order_relaxed)) return {};
  const int64_t now = SteadyNanos();
  int64_t last = sync_tried_.load(std::memory_order_relaxed);
  if (now - last >= std::chrono::nanoseconds(kSyncRetryInterval).count() &&
      sync_tried_.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    Status st;
    {
      std::lock_guard lock(mu_);
      // Stopped before sync_mu_ is taken: its trailing sync takes it too.
      StopCheckpoints();
      std::lock_guard syncing(sync_mu_);
      // A sync of the file as it is first: nothing is trusted to a disk that still fails.
      if (db_) st = SyncFiles(true);
      if (st) st = ReopenLocked();
    }
    if (ckpt_pages_ > 0 && db_) (void)CheckpointInBackground(ckpt_pages_, ckpt_inline_pages_);
    if (st) {
      sync_failing_.store(false);
      log::line("database " + fmt::quote(path_) +
                ": syncs pass again; the database was opened again from what is on disk, and "
                "writes are taken");
      return {};
    }
    SyncFailed("sync", st.error().message);
  }
  return fail(SyncFailingError());
}

namespace {
thread_local Db::Rider* t_rider = nullptr;
}  // namespace

Db::Rider::Rider(Db& db, std::function<Status()> ride)
    : db_(db), ride_(std::move(ride)), outer_(t_rider) {
  t_rider = this;
}

Db::Rider::~Rider() { t_rider = outer_; }

Db::RiderPause::RiderPause() : paused_(t_rider) { t_rider = nullptr; }

Db::RiderPause::~RiderPause() { t_rider = paused_; }

Db::Rider* Db::WaitingRider() {
  Rider* r = t_rider;
  return r != nullptr && &r->db_ == this && !r->rode_ ? r : nullptr;
}

Status Db::Ride(int64_t changes_before) {
  Rider* r = WaitingRider();
  if (r == nullptr || sqlite3_total_changes64(db_->getHandle()) == changes_before) return {};
  // Paused while it writes: its own statements are not a write for it to ride.
  RiderPause pause;
  Status st = r->ride_();
  r->riding_ = st.has_value();
  return st;
}

Status Db::PrepareConnection() {
  sqlite3* h = db_->getHandle();
  sqlite3_commit_hook(h, &Db::OnCommit, this);
  if (ckpt_pages_ > 0) sqlite3_wal_hook(h, &Db::OnWalCommit, this);
  try {
    if (!every_open_sql_.empty()) db_->exec(every_open_sql_);
    for (const Signal& s : signals_) {
      auto call = [](sqlite3_context* ctx, int, sqlite3_value**) {
        (*static_cast<std::function<void()>*>(sqlite3_user_data(ctx)))();
        sqlite3_result_null(ctx);
      };
      db_->createFunction(s.name.c_str(), 0, false, s.callback.get(), call);
    }
    for (const auto& [generation, triggers] : write_counters_) {
      db_->exec(triggers);
      // Rows may have gone with the log's end: what was remembered from them is not kept.
      generation->fetch_add(1);
    }
  } catch (const std::exception& e) {
    return fail(Errc::unavailable, std::string("open the database again: ") + e.what());
  }
  return {};
}

Status Db::ReopenLocked() {
  if (path_.empty()) return {};
  if (db_) {
    if (auto closed = CloseForReopen(); !closed) return closed;
  }
  // The log's index is made again from the log as it now is.
  (void)::unlink((path_ + "-shm").c_str());
  try {
    db_ = std::make_unique<SQLite::Database>(
        path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX);
  } catch (const std::exception& e) {
    return fail(Errc::unavailable, std::string("open the database again: ") + e.what());
  }
  if (auto prepared = PrepareConnection(); !prepared) return prepared;
  ++reopens_;
  return {};
}

Status Db::CloseForReopen() {
  {
    std::unique_lock lock(readers_mu_);
    reopening_ = true;
    idle_readers_.clear();
    const bool idle = readers_cv_.wait_for(lock, kReadersWait, [&] { return readers_out_ == 0; });
    if (!idle) {
      reopening_ = false;
      return fail(Errc::unavailable, "long reads hold the database; it is opened again later");
    }
  }
  struct Done {
    Db* db;
    ~Done() {
      std::lock_guard lock(db->readers_mu_);
      db->reopening_ = false;
    }
  } done{this};

  int64_t page_size = 0;
  try {
    page_size = db_->execAndGet("PRAGMA page_size").getInt64();
  } catch (const std::exception& e) {
    return fail(Errc::unavailable, std::string("read the page size: ") + e.what());
  }
  int64_t keep = -1;  // bytes of the log to keep; -1: all of it
  {
    std::lock_guard ckpt(ckpt_mu_);
    if (synced_frames_ >= 0) {
      // Frames a checkpoint copied were synced by it first.
      const int64_t frames = synced_starts_ == ckpt_log_starts_
                                 ? std::max<int64_t>(synced_frames_, ckpt_copied_)
                                 : ckpt_copied_;
      keep = LogBytes(frames, page_size);
      synced_frames_ = frames;
    }
    ckpt_last_pages_ = 0;
    ckpt_copied_ = 0;
    ++ckpt_log_starts_;
    synced_starts_ = ckpt_log_starts_;
  }
  // The last connection closes without copying the log into the file.
  sqlite3_db_config(db_->getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  cache_.clear();
  db_.reset();
  const std::string wal = path_ + "-wal";
  struct stat st {};
  if (keep >= 0 && ::stat(wal.c_str(), &st) == 0 && st.st_size > keep) {
    // A failure leaves frames a power cut may cut; the file still opens as it is now.
    int fd = ::open(wal.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, keep) != 0 || ::fdatasync(fd) != 0) {
      log::line("database " + fmt::quote(path_) + ": cut the log back: " + errno_text(errno));
    }
    if (fd >= 0) ::close(fd);
  }
  return {};
}

}  // namespace ludra::store
