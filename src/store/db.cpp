#include "store/db.h"

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

namespace ludra::store {

namespace {

Error sql_error(const std::exception& e) { return Error::other(e.what()); }

// Puts a cached statement back into a clean state even when the caller's walk was cut short.
struct ResetGuard {
  SQLite::Statement& st;
  ~ResetGuard() {
    try {
      st.reset();
      st.clearBindings();
    } catch (...) {
    }
  }
};

}  // namespace

Result<std::unique_ptr<Db>> Db::Open(const std::string& path) {
  try {
    auto db = std::make_unique<SQLite::Database>(
        path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX);
    return std::unique_ptr<Db>(new Db(std::move(db)));
  } catch (const std::exception& e) {
    return fail(sql_error(e));
  }
}

SQLite::Statement& Db::prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) return *it->second;
  auto st = std::make_unique<SQLite::Statement>(*db_, std::string(sql));
  auto& ref = *st;
  cache_.emplace(std::string(sql), std::move(st));
  return ref;
}

void Db::bind(SQLite::Statement& st, const Param* first, const Param* last) {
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
          } else {
            // bindNoCopy is unsafe with a cached statement that outlives the caller's text.
            st.bind(i, std::string(v));
          }
        },
        p.v);
    ++i;
  }
}

Result<ExecResult> Db::exec(std::string_view sql, Params params) {
  std::lock_guard lock(mu_);
  if (!db_) return fail(Errc::other, "sql: database is closed");
  try {
    SQLite::Statement& st = prepare(sql);
    ResetGuard guard{st};
    bind(st, params.begin(), params.end());
    while (st.executeStep()) {
    }
    ExecResult r;
    r.changes = sqlite3_changes64(db_->getHandle());
    r.last_insert_id = db_->getLastInsertRowid();
    return r;
  } catch (const std::exception& e) {
    return fail(sql_error(e));
  }
}

Status Db::exec_batch(std::string_view sql) {
  std::lock_guard lock(mu_);
  if (!db_) return fail(Errc::other, "sql: database is closed");
  try {
    db_->exec(std::string(sql));
    return {};
  } catch (const std::exception& e) {
    return fail(sql_error(e));
  }
}

Status Db::query(std::string_view sql, Params params, const std::function<Status(Row&)>& on_row) {
  return query_range(sql, params.begin(), params.end(), on_row);
}

Status Db::query(std::string_view sql, const ParamList& params,
                 const std::function<Status(Row&)>& on_row) {
  return query_range(sql, params.data(), params.data() + params.size(), on_row);
}

Status Db::query_range(std::string_view sql, const Param* first, const Param* last,
                       const std::function<Status(Row&)>& on_row) {
  std::lock_guard lock(mu_);
  if (!db_) return fail(Errc::other, "sql: database is closed");
  try {
    SQLite::Statement& st = prepare(sql);
    ResetGuard guard{st};
    bind(st, first, last);
    while (st.executeStep()) {
      Status s = on_row(st);
      if (!s) return s;
    }
    return {};
  } catch (const std::exception& e) {
    return fail(sql_error(e));
  }
}

Status Db::query_one(std::string_view sql, Params params,
                     const std::function<Status(Row&)>& on_row) {
  bool found = false;
  Status s = query(sql, params, [&](Row& r) -> Status {
    if (found) return {};
    found = true;
    return on_row(r);
  });
  if (!s) return s;
  if (!found) return fail(Errc::not_found, "not found");
  return {};
}

Status Db::close() {
  std::lock_guard lock(mu_);
  try {
    cache_.clear();
    db_.reset();
    return {};
  } catch (const std::exception& e) {
    return fail(sql_error(e));
  }
}

std::string col_text(Row& r, int i) {
  auto c = r.getColumn(i);
  if (c.isNull()) return {};
  return c.getString();
}

int64_t col_int(Row& r, int i) {
  auto c = r.getColumn(i);
  if (c.isNull()) return 0;
  return c.getInt64();
}

double col_real(Row& r, int i) {
  auto c = r.getColumn(i);
  if (c.isNull()) return 0;
  return c.getDouble();
}

}  // namespace ludra::store
