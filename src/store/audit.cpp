// The hash-chained audit log: append, query and verification.
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/crypto.h"
#include "base/run_slots.h"
#include "store/row_pages.h"
#include "store/store.h"

namespace ludra::store {

namespace {

// The digest of one row: SHA-256 of the previous digest and the row's fields, one per line. The
// row's own id is left out so that the digest can be computed before the insert.
std::string auditRowHash(std::string_view prev_hash, const AuditEntry& e) {
  std::string text;
  text.reserve(prev_hash.size() + e.actor.size() + e.action.size() + e.target.size() +
               e.project.size() + 48);
  text.append(prev_hash).push_back('\n');
  text.append(std::to_string(e.ts)).push_back('\n');
  text.append(e.actor).push_back('\n');
  text.append(e.action).push_back('\n');
  text.append(e.target).push_back('\n');
  text.append(std::to_string(e.status)).push_back('\n');
  text.append(e.project);
  return crypto::sha256_hex(text);
}

constexpr std::string_view kAuditColumns =
    "id, ts, actor, action, target, status, project, prev_hash, hash";

AuditEntry scanAuditRow(Row& r) {
  AuditEntry e;
  e.id = ColInt(r, 0);
  e.ts = ColInt(r, 1);
  e.actor = ColText(r, 2);
  e.action = ColText(r, 3);
  e.target = ColText(r, 4);
  e.status = ColInt(r, 5);
  e.project = ColText(r, 6);
  e.prev_hash = ColText(r, 7);
  e.hash = ColText(r, 8);
  return e;
}

}  // namespace

Status Store::AppendAudit(AuditEntry entry) {
  if (entry.ts == 0) entry.ts = unixNow();
  auto mine = std::make_shared<PendingAppend>();
  mine->entry = std::move(entry);
  return GroupAppend(mine);
}

Status Store::AuditedChange(AuditEntry entry, std::function<Status()> change) {
  if (entry.ts == 0) entry.ts = unixNow();
  auto mine = std::make_shared<PendingAppend>();
  mine->entry = std::move(entry);
  mine->change = std::move(change);
  if (auto st = GroupAppend(mine); !st) return st;
  return std::move(mine->change_result);
}

void Store::QueueAudit(AuditEntry entry) {
  if (entry.ts == 0) entry.ts = unixNow();
  auto mine = std::make_shared<PendingAppend>();
  mine->entry = std::move(entry);
  mine->detached = true;
  (void)GroupAppend(mine);
}

void Store::QueueAudit(AuditEntry entry, std::function<void(Status)> committed) {
  if (entry.ts == 0) entry.ts = unixNow();
  auto mine = std::make_shared<PendingAppend>();
  mine->entry = std::move(entry);
  mine->detached = true;
  mine->then = std::move(committed);
  (void)GroupAppend(mine);
}

void Store::SettleThen(std::function<void(Status)> committed) {
  bool idle = false;
  {
    std::lock_guard lock(appends_mu_);
    idle = !appends_committing_ && appends_queue_.empty();
  }
  if (idle) return committed({});
  auto mark = std::make_shared<PendingAppend>();
  mark->entry = std::monostate{};
  mark->detached = true;
  mark->then = std::move(committed);
  (void)GroupAppend(mark);
}

Status Store::Settle() {
  {
    std::lock_guard lock(appends_mu_);
    if (!appends_committing_ && appends_queue_.empty()) return {};
  }
  auto mark = std::make_shared<PendingAppend>();
  mark->entry = std::monostate{};
  return GroupAppend(mark);
}

namespace {
// The store whose next append this thread makes itself (Store::AppendFollows).
thread_local Store* t_append_follows = nullptr;
}  // namespace

Store::AppendFollows::AppendFollows(Store& store) : store_(store), outer_(t_append_follows) {
  t_append_follows = &store;
}

Store::AppendFollows::~AppendFollows() {
  t_append_follows = outer_;
  store_.CommitQueued();
}

void Store::CommitQueued() {
  {
    std::lock_guard lock(appends_mu_);
    if (appends_committing_ || appends_queue_.empty()) return;
    appends_committing_ = true;
    if (HandToCommitter()) return;
  }
  while (CommitQueue(nullptr) == AfterCommit::kDetached) {
  }
}

Status Store::GroupAppend(const std::shared_ptr<PendingAppend>& mine) {
  {
    std::unique_lock lock(appends_mu_);
    appends_queue_.push_back(mine);
    if (appends_committing_) {
      // The running commit, or one after it, takes the entry.
      if (mine->detached) return {};
      lock.unlock();
      BlockingWait blocked;
      std::unique_lock own(mine->mu);
      mine->cv.wait(own, [&] { return mine->turn != PendingAppend::kWaiting; });
      if (mine->turn == PendingAppend::kWritten) {
        // Another thread's commit wrote it: this thread's answer waits for its sync all the same.
        if (mine->result) db_->NoteThreadCommit();
        return std::move(mine->result);
      }
    } else {
      // This thread's own next append takes it (or anybody's that comes first).
      if (mine->detached && t_append_follows == this) return {};
      appends_committing_ = true;
      // Nobody waits for a detached entry: the committer writes it off this thread.
      if (mine->detached && HandToCommitter()) return {};
    }
  }
  // This appender commits everything queued by now, its own entry among it, and leaves what came
  // meanwhile to the next appender that waits or to the background committer.
  AfterCommit next = CommitQueue(mine.get());
  if (next == AfterCommit::kDetached) {
    std::unique_lock lock(appends_mu_);
    if (!HandToCommitter()) {
      lock.unlock();
      // No committer to take them: this thread writes them.
      while (CommitQueue(nullptr) == AfterCommit::kDetached) {
      }
    }
  }
  return std::move(mine->result);
}

Store::AfterCommit Store::CommitQueue(const PendingAppend* mine) {
  std::vector<std::shared_ptr<PendingAppend>> batch;
  {
    std::lock_guard lock(appends_mu_);
    batch.swap(appends_queue_);
  }
  Status st = WriteAppends(batch);
  if (st || batch.size() == 1) {
    for (const auto& p : batch) p->result = st;
  } else {
    // One bad entry must not cost the others theirs: each is tried again alone, in order, and
    // gets the outcome it would have had by itself.
    for (const auto& p : batch) p->result = WriteAppends(std::span(&p, 1));
  }
  // Entries queued meanwhile wait for the next commit: the first appender among them that waits
  // makes it.
  std::shared_ptr<PendingAppend> next;
  AfterCommit after = AfterCommit::kDetached;
  {
    std::lock_guard lock(appends_mu_);
    auto waiting = std::find_if(appends_queue_.begin(), appends_queue_.end(),
                                [](const auto& p) { return !p->detached; });
    if (waiting != appends_queue_.end()) {
      next = *waiting;
      after = AfterCommit::kHanded;
    } else if (appends_queue_.empty()) {
      appends_committing_ = false;
      after = AfterCommit::kDone;
    }
  }
  // The next commit first: the appenders of this one can be woken while it runs.
  if (next) next->Tell(PendingAppend::kCommit);
  for (const auto& p : batch) {
    if (p.get() != mine && !p->detached) p->Tell(PendingAppend::kWritten);
  }
  for (const auto& p : batch) {
    if (p->then) std::exchange(p->then, nullptr)(p->result);
  }
  return after;
}

bool Store::HandToCommitter() {
  if (committer_stopping_) return false;
  if (!committer_.joinable()) {
    try {
      committer_ = std::thread([this] { RunCommitter(); });
    } catch (const std::system_error&) {
      return false;
    }
  }
  committer_turn_ = true;
  committer_cv_.notify_one();
  return true;
}

void Store::RunCommitter() {
  std::unique_lock lock(appends_mu_);
  for (;;) {
    committer_cv_.wait(lock, [&] { return committer_turn_ || committer_stopping_; });
    if (!committer_turn_) return;
    committer_turn_ = false;
    lock.unlock();
    while (CommitQueue(nullptr) == AfterCommit::kDetached) {
    }
    lock.lock();
  }
}

void Store::StopCommitter() {
  {
    std::lock_guard lock(appends_mu_);
    committer_stopping_ = true;
  }
  committer_cv_.notify_one();
  // The committer finishes the queue it was handed before it sees the stop.
  if (committer_.joinable()) committer_.join();
}

namespace {

// The chain's newest digest: one indexed read however long the chain is. An empty log starts a
// chain; a legacy newest row (empty digest) restarts it. A digest that cannot be read refuses the
// append: writing it with an empty previous digest would break the chain unnoticed.
Result<std::string> NewestDigest(Db& db) {
  std::string prev;
  auto read = db.Query(
      "SELECT id, hash FROM audit_log ORDER BY id DESC LIMIT 1", {}, [&](Row& r) -> Status {
        if (r.getColumn(1).isNull()) {
          return fail(Errc::other, "audit row " + std::to_string(ColInt(r, 0)) + " has no digest");
        }
        prev = ColText(r, 1);
        return {};
      });
  if (!read) return fail(wrap("append audit", wrap("read previous digest", read.error())));
  return prev;
}

// Writes one audit row after prev and moves prev on to its digest.
Status InsertAudit(Db& db, const AuditEntry& e, std::string& prev) {
  std::string hash = auditRowHash(prev, e);
  auto res = db.Exec(
      "INSERT INTO audit_log (ts, actor, action, target, status, project, prev_hash, hash) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {e.ts, e.actor, e.action, e.target, e.status, e.project, prev, hash});
  if (!res) return fail(wrap("append audit", res.error()));
  prev = std::move(hash);
  return {};
}

// An entry under a report key the ledger has already is a repeat of that one, and is not written.
Status InsertLedger(Db& db, const LedgerEntry& e) {
  auto res = db.Exec(
      "INSERT INTO ledger (task_id, endpoint_id, stage, tokens_in, tokens_out, cost, "
      "frontier_equiv_cost, ts, report_key) VALUES (?, ?, ?, ?, ?, ?, ?, ?, NULLIF(?, '')) "
      "ON CONFLICT (report_key) WHERE report_key IS NOT NULL DO NOTHING",
      {e.task_id, e.endpoint_id, e.stage, e.tokens_in, e.tokens_out, e.cost, e.frontier_equiv_cost,
       e.ts, e.report_key});
  if (!res) return fail(wrap("add ledger", res.error()));
  return {};
}

}  // namespace

std::unique_ptr<Db::Rider> Store::AuditRowRides(AuditEntry entry, std::function<bool()> skip) {
  if (entry.ts == 0) entry.ts = unixNow();
  return std::make_unique<Db::Rider>(
      *db_, [this, entry = std::move(entry), skip = std::move(skip)]() -> Status {
        if (skip()) return {};
        auto prev = NewestDigest(*db_);
        if (!prev) return fail(prev.error());
        if (fail_audit_writes_for_test_) return fail(Errc::other, "append audit: disk I/O error");
        return InsertAudit(*db_, entry, *prev);
      });
}

Status Store::WriteAppends(std::span<const std::shared_ptr<PendingAppend>> batch) {
  auto mark = [](const auto& p) { return std::holds_alternative<std::monostate>(p->entry); };
  if (std::all_of(batch.begin(), batch.end(), mark)) return {};
  // The batch writes its own rows; a request's row waiting on this thread rides its own change.
  Db::RiderPause pause;
  bool body_failed = false;
  Status st = db_->Transaction([&]() -> Status {
    std::optional<std::string> prev;  // read once, at the batch's first audit row
    for (const auto& p : batch) {
      Status written;
      if (p->change) {
        // A savepoint of its own: a change that fails takes back what it wrote, and its row is
        // not written.
        p->change_result = db_->Transaction(p->change);
        if (!p->change_result) continue;
      }
      if (const auto* e = std::get_if<AuditEntry>(&p->entry)) {
        if (!prev) {
          auto newest = NewestDigest(*db_);
          if (!newest) {
            written = fail(newest.error());
          } else {
            prev = std::move(*newest);
          }
        }
        if (written && fail_audit_writes_for_test_) {
          written = fail(Errc::other, "append audit: disk I/O error");
        }
        if (written) written = InsertAudit(*db_, *e, *prev);
      } else if (const auto* l = std::get_if<LedgerEntry>(&p->entry)) {
        written = InsertLedger(*db_, *l);
      }
      if (!written) {
        body_failed = true;
        return written;
      }
    }
    return {};
  });
  // A failed commit takes the prefix of the batch's first entry.
  if (!st && !body_failed && !batch.empty()) {
    return fail(wrap(
        std::holds_alternative<AuditEntry>(batch.front()->entry) ? "append audit" : "add ledger",
        st.error()));
  }
  return st;
}

Result<json::List<AuditEntry>> Store::QueryAudit(const AuditFilter& filter) {
  return Gathered<AuditEntry>(
      [&](const PageSink<AuditEntry>& sink) { return ForEachAuditPage(filter, sink); },
      json::List<AuditEntry>::Empty());
}

Status Store::ForEachAuditPage(const AuditFilter& filter, const PageSink<AuditEntry>& on_page) {
  // Rows of answers already sent may still be queued; the reader must find them.
  (void)Settle();
  std::vector<std::string_view> conditions;
  ParamList params;
  if (!filter.actor.empty()) {
    conditions.push_back("actor = ?");
    params.emplace_back(filter.actor);
  }
  if (!filter.action.empty()) {
    conditions.push_back("action = ?");
    params.emplace_back(filter.action);
  }
  if (filter.since > 0) {
    conditions.push_back("ts >= ?");
    params.emplace_back(filter.since);
  }
  const RowOrder order{"id", /*descending=*/true, filter.limit > 0 ? filter.limit : 100};
  return ForEachRowPage<AuditEntry>(
      *db_, "SELECT " + std::string(kAuditColumns) + ", id, rowid FROM audit_log", conditions,
      params, order, "query audit",
      [](Row& r, AuditEntry& e) -> Status {
        try {
          e = scanAuditRow(r);
          return {};
        } catch (const std::exception& ex) {
          return fail(Errc::other, std::string("scan audit: ") + ex.what());
        }
      },
      on_page);
}

Result<json::List<AuditEntry>> Store::ListAudit(int64_t limit) {
  AuditFilter filter;
  filter.limit = limit;
  return QueryAudit(filter);
}

Result<AuditVerification> Store::VerifyAudit() {
  // Rows of answers already sent may still be queued; the reader must find them.
  (void)Settle();
  // The chain only grows at its end, so pages read one after another, each on a snapshot of its
  // own, hold the same rows as one read would, without holding up the writer for the whole chain.
  struct ChainRow {
    AuditEntry entry;
    bool digest_null = false;  // damage, not a legacy row: it cannot be judged
  };
  AuditVerification v;
  std::string expected_prev;
  auto st = ForEachRowPage<ChainRow>(
      *db_, "SELECT " + std::string(kAuditColumns) + ", id, rowid FROM audit_log", {}, {},
      RowOrder{"id"}, "verify audit",
      [](Row& r, ChainRow& row) -> Status {
        try {
          row.entry = scanAuditRow(r);
          row.digest_null = r.getColumn(7).isNull() || r.getColumn(8).isNull();
          return {};
        } catch (const std::exception& e) {
          return fail(Errc::other, std::string("scan audit: ") + e.what());
        }
      },
      [&](std::span<ChainRow> page) -> Status {
        for (const ChainRow& row : page) {
          const AuditEntry& e = row.entry;
          if (row.digest_null) {
            return fail(Errc::other,
                        "scan audit: audit row " + std::to_string(e.id) + " has no digest");
          }
          if (e.hash.empty()) {
            ++v.legacy;
            expected_prev.clear();
            continue;
          }
          ++v.entries;
          if (e.prev_hash != expected_prev || e.hash != auditRowHash(expected_prev, e)) {
            v.broken_at = e.id;
            return fail(Errc::other, "chain broken");  // the walk ends here; v is the answer
          }
          expected_prev = e.hash;
        }
        return {};
      });
  if (v.broken_at != 0) return v;
  if (!st) return fail(st.error());
  v.ok = true;
  return v;
}

}  // namespace ludra::store
