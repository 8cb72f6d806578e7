// Lists read in pages on snapshot connections: each page a short read taken up after the last row
// of the page before by its key, so a slow reader of a long list keeps no read open (which would
// keep the write-ahead log from being reset) and holds no more than a page.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "store/db.h"
#include "store/store.h"

namespace ludra::store {

// How a list is ordered and cut: by order_column then rowid, which the select must end with;
// newest first when descending; at most limit rows in all (0: every row).
struct RowOrder {
  std::string_view column;
  bool descending = false;
  int64_t limit = 0;
};

// Appends " WHERE a AND b ..." for the given conditions (fixed texts; values stay bound).
inline void AppendWhere(std::string& sql, const std::vector<std::string_view>& conditions) {
  for (size_t i = 0; i < conditions.size(); ++i) {
    sql.append(i == 0 ? " WHERE " : " AND ").append(conditions[i]);
  }
}

// A list in its order, read in pages of at most Store::kListPageBytes of its rows' stored bytes
// (the last row of a page may pass them), each page a short read on a snapshot connection. A row
// the scanner refuses ends the walk with the scanner's own error; a failure of the database is
// wrapped behind prefix.
template <class T>
Status ForEachRowPage(Db& db, const std::string& select, std::vector<std::string_view> conditions,
                      const ParamList& params, const RowOrder& order, std::string_view prefix,
                      const std::function<Status(Row&, T&)>& scan,
                      const Store::PageSink<T>& on_page) {
  constexpr int64_t kPageRows = 1024;
  const std::string way = order.descending ? " DESC" : "";
  const std::string order_by =
      " ORDER BY " + std::string(order.column) + way + ", rowid" + way + " LIMIT ?";
  std::string first_sql = select;
  AppendWhere(first_sql, conditions);
  first_sql += order_by;
  const std::string after_key =
      "(" + std::string(order.column) + ", rowid) " + (order.descending ? "<" : ">") + " (?, ?)";
  conditions.push_back(after_key);
  std::string next_sql = select;
  AppendWhere(next_sql, conditions);
  next_sql += order_by;

  std::vector<T> page;
  std::variant<int64_t, std::string> key;  // the last row's order column
  int64_t key_rowid = 0;
  bool after = false;
  int64_t left = order.limit > 0 ? order.limit : INT64_MAX;
  while (left > 0) {
    ParamList args = params;
    if (after) {
      if (const auto* text = std::get_if<std::string>(&key)) {
        args.emplace_back(*text);
      } else {
        args.emplace_back(std::get<int64_t>(key));
      }
      args.emplace_back(key_rowid);
    }
    const int64_t page_rows = std::min(kPageRows, left);
    args.emplace_back(page_rows);
    size_t bytes = 0;
    bool scan_failed = false;
    bool full = false;
    auto st = db.QuerySnapshot(after ? next_sql : first_sql, args, [&](Row& r) -> Status {
      const int n = r.getColumnCount() - 2;
      T item;
      if (auto s = scan(r, item); !s) {
        scan_failed = true;
        return s;
      }
      page.push_back(std::move(item));
      for (int i = 0; i < n; ++i) bytes += static_cast<size_t>(r.getColumn(i).getBytes());
      SQLite::Column k = r.getColumn(n);
      if (k.isInteger()) {
        key = k.getInt64();
      } else {
        key = k.getString();
      }
      key_rowid = r.getColumn(n + 1).getInt64();
      if (bytes < Store::kListPageBytes) return {};
      full = true;
      return fail(Errc::other, "page full");
    });
    if (!st && !full) return fail(scan_failed ? st.error() : wrap(prefix, st.error()));
    const auto rows = static_cast<int64_t>(page.size());
    // A page is let go as soon as it is dealt with, not kept while the next one is read.
    Status sent = rows > 0 ? on_page(std::span<T>(page)) : Status{};
    page.clear();
    if (!sent) return sent;
    if (rows < page_rows && !full) return {};
    left -= rows;
    after = true;
  }
  return {};
}

// Every page of a walk gathered into one list, after what out holds (absent, when it is, and there
// are none; pass json::List<T>::Empty() for a list that is always present).
template <class T>
Result<json::List<T>> Gathered(const std::function<Status(const Store::PageSink<T>&)>& walk,
                               json::List<T> out = {}) {
  auto st = walk([&](std::span<T> page) -> Status {
    for (T& item : page) out.push_back(std::move(item));
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

}  // namespace ludra::store
