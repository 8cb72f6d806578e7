#include "store/store.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/crypto.h"
#include "base/fmt.h"
#include "base/process_lock.h"
#include "base/text.h"
#include "store/schema.h"

namespace ludra::store {

namespace {

// WAL with synchronous=NORMAL: a commit is in the log before the call returns, so it survives a
// crash of the process; only a power cut can lose the newest commits, never the file's integrity.
constexpr std::string_view kPragmas[][2] = {
    {"PRAGMA journal_mode=WAL;", "set WAL mode"},
    {"PRAGMA busy_timeout=5000;", "set busy_timeout"},
    {"PRAGMA synchronous=NORMAL;", "set synchronous"},
};

std::string SchemaBatch() {
  std::string sql;
  for (std::string_view stmt : Schema()) sql.append(stmt).append(";\n");
  return sql;
}

Status RunLegacyCopies(Db& db) {
  bool done = false;
  auto st =
      db.Query("SELECT 1 FROM settings WHERE key = ?", {kLegacyCopiesKey}, [&](Row&) -> Status {
        done = true;
        return {};
      });
  if (!st) return fail(wrap("check legacy copies", st.error()));
  if (done) return {};
  for (const Migration& m : Migrations()) {
    if (m.kind != MigrationKind::legacy_copy) continue;
    if (auto r = db.ExecBatch(m.sql); !r) return fail(wrap(m.failure, r.error()));
  }
  // Recorded so that a forge or tracker setting deleted later is not copied back at the next open.
  auto r =
      db.Exec("INSERT OR REPLACE INTO settings (key, value) VALUES (?, '1')", {kLegacyCopiesKey});
  if (!r) return fail(wrap("record legacy copies", r.error()));
  return {};
}

// Runs the additive migrations in order; the legacy copies run once, at their place in the order.
Status Migrate(Db& db) {
  bool copies_run = false;
  for (const Migration& m : Migrations()) {
    switch (m.kind) {
      case MigrationKind::legacy_copy:
        if (copies_run) break;
        copies_run = true;
        if (auto st = RunLegacyCopies(db); !st) return st;
        break;
      case MigrationKind::add_column:
        // A column that exists already is the step done.
        if (auto st = db.ExecBatch(m.sql);
            !st && st.error().message.find("duplicate column") == std::string::npos) {
          return fail(wrap(m.failure, st.error()));
        }
        break;
      case MigrationKind::add_table:
        // A table that exists already is the step done, and what fills it is not run again.
        if (auto st = db.ExecBatch(m.sql);
            !st && st.error().message.find("already exists") == std::string::npos) {
          return fail(wrap(m.failure, st.error()));
        }
        break;
      case MigrationKind::row_copy:
        if (auto st = db.ExecBatch(m.sql); !st) return fail(wrap(m.failure, st.error()));
        break;
    }
  }
  return {};
}

// Gives every account without a name key the key of its username (rows from before the key).
Status FillNameKeys(Db& db) {
  std::vector<std::pair<std::string, std::string>> missing;  // id, key
  auto st = db.Query("SELECT id, username FROM accounts WHERE name_key IS NULL OR name_key = ''",
                     {}, [&](Row& r) -> Status {
                       missing.emplace_back(ColText(r, 0), text::name_key(ColText(r, 1)));
                       return {};
                     });
  if (!st) return fail(wrap("fill account name keys", st.error()));
  for (const auto& [id, key] : missing) {
    auto res = db.Exec("UPDATE accounts SET name_key = ? WHERE id = ?", {key, id});
    if (!res) return fail(wrap("fill account name keys", res.error()));
  }
  return {};
}

// Schema and migrations in one transaction, so a failure leaves the file as it was.
Status ApplySchema(Db& db) {
  if (auto st = db.ExecBatch("BEGIN IMMEDIATE"); !st) return fail(wrap("begin schema", st.error()));
  Status st = db.ExecBatch(SchemaBatch());
  if (!st) st = fail(wrap("apply schema", st.error()));
  if (st) st = Migrate(db);
  if (st) st = FillNameKeys(db);
  if (st) {
    if (auto c = db.ExecBatch("COMMIT"); !c) st = fail(wrap("commit schema", c.error()));
  }
  if (!st) (void)db.ExecBatch("ROLLBACK");
  return st;
}

}  // namespace

Error ErrNotFound() { return Error::not_found("not found"); }

std::string genID() {
  auto bytes = crypto::random_bytes(8);
  if (!bytes) {
    // Without a secure random source no identifier can be trusted; this is not recoverable.
    std::fprintf(stderr, "generate id: %s\n", bytes.error().message.c_str());
    std::abort();
  }
  return crypto::hex(*bytes);
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, bool hold_lock) {
  auto opening = [&](Error e) { return fail(wrap("open database " + fmt::quote(path), e)); };
  // Taken before SQLite opens the file, so that a refused store never touches it; released (the
  // descriptor closed) only after SQLite's own, whose fcntl locks a close would drop.
  Fd lock;
  if (hold_lock) {
    auto held = hold_file_lock(path, true);
    if (!held && held.error().code == Errc::conflict) {
      return fail(Errc::conflict, "database " + fmt::quote(path) +
                                      " is in use by another coordinator (" + held.error().message +
                                      ")");
    }
    if (!held) return opening(wrap("lock", held.error()));
    lock = std::move(*held);
  }
  auto db = Db::Open(path);
  if (!db) return opening(db.error());
  for (const auto& [sql, what] : kPragmas) {
    if (auto st = (*db)->OnEveryOpen(std::string(sql)); !st) {
      (void)(*db)->Close();
      return opening(wrap(what, st.error()));
    }
  }
  (*db)->WatchFile();
  // Checkpoints leave the committing thread: SQLite's own would copy and sync the log inside
  // whichever commit crosses 1,000 pages, holding the one connection, which is every few hundred
  // claims on a busy coordinator. The inline fallback at 10,000 pages bounds the log (40 MB).
  if (auto st = (*db)->CheckpointInBackground(1000, 10000); !st) {
    (void)(*db)->Close();
    return opening(wrap("start checkpoints", st.error()));
  }
  if (auto st = ApplySchema(**db); !st) {
    (void)(*db)->Close();
    return opening(st.error());
  }
  std::unique_ptr<Store> store(new Store(std::move(*db), path, std::move(lock)));
  if (auto st = store->WatchDispatchInputs(); !st) {
    (void)store->Close();
    return opening(wrap("watch dispatch inputs", st.error()));
  }
  if (auto st = store->WatchTokens(); !st) {
    (void)store->Close();
    return opening(wrap("watch tokens", st.error()));
  }
  if (auto st = store->WatchPool(); !st) {
    (void)store->Close();
    return opening(wrap("watch endpoints", st.error()));
  }
  return store;
}

Store::~Store() { StopCommitter(); }

Status Store::Close() {
  StopCommitter();
  Status closed = db_->Close();
  (void)file_lock_.close();
  return closed;
}

}  // namespace ludra::store
