// The diagnostics log: metadata-only entries that workers post and operators read back.
#include <span>
#include <string>
#include <vector>

#include "store/row_pages.h"
#include "store/store.h"

namespace ludra::store {

// Stores diagnostics entries and reads them back. AppendDiag fills in a missing time and level,
// scrubs the detail, and inserts one row. ForEachDiagPage builds optional filters and walks the
// table newest id first, a page at a time, through ForEachRowPage. ListDiag gathers those pages
// into one list.
Status Store::AppendDiag(DiagEntry e) {
  // A ts of 0 counts as unset and becomes the current Unix time.
  if (e.ts == 0) e.ts = unixNow();
  if (e.level.empty()) e.level = "info";
  // Scrubbed here whatever the sender did, so the stored detail is always bounded.
  e.detail = ScrubDetail(e.detail);
  // The values are in the same order as the column list, one per placeholder.
  auto res = db_->Exec(
      "INSERT INTO diag_log (ts, level, component, event, task_id, task_type, project, worker, "
      "model, stage, dur_ms, tokens_in, tokens_out, err_class, detail) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {e.ts, e.level, e.component, e.event, e.task_id, e.task_type, e.project, e.worker, e.model,
       e.stage, e.dur_ms, e.tokens_in, e.tokens_out, e.err_class, e.detail});
  if (!res) return fail(wrap("append diag", res.error()));
  return {};
}

Result<json::List<DiagEntry>> Store::ListDiag(const DiagFilter& filter) {
  // Collects every page into one list, and gives an empty list when no row matches.
  return Gathered<DiagEntry>(
      [&](const PageSink<DiagEntry>& sink) { return ForEachDiagPage(filter, sink); },
      json::List<DiagEntry>::Empty());
}

Status Store::ForEachDiagPage(const DiagFilter& filter, const PageSink<DiagEntry>& on_page) {
  // Each filter that is set adds a condition and its parameter in the same order, so the
  // placeholders line up; with no filter, every row is listed.
  std::vector<std::string_view> conditions;
  ParamList params;
  if (!filter.level.empty()) {
    conditions.push_back("level = ?");
    params.emplace_back(filter.level);
  }
  if (!filter.task_id.empty()) {
    conditions.push_back("task_id = ?");
    params.emplace_back(filter.task_id);
  }
  if (filter.since > 0) {
    conditions.push_back("ts >= ?");
    params.emplace_back(filter.since);
  }
  // Newest first by id. A limit of 0 or less becomes 200.
  const RowOrder order{"id", /*descending=*/true, filter.limit > 0 ? filter.limit : 200};
  return ForEachRowPage<DiagEntry>(
      *db_,
      "SELECT id, ts, level, component, event, task_id, task_type, project, worker, model, "
      "stage, dur_ms, tokens_in, tokens_out, err_class, detail, id, rowid FROM diag_log",
      conditions, params, order, "list diag",
      [](Row& r, DiagEntry& e) -> Status {
        // The callback reads only columns 0 to 15. A throwing column read becomes a "scan diag"
        // error, which stops the walk.
        try {
          e.id = ColInt(r, 0);
          e.ts = ColInt(r, 1);
          e.level = ColText(r, 2);
          e.component = ColText(r, 3);
          e.event = ColText(r, 4);
          e.task_id = ColText(r, 5);
          e.task_type = ColText(r, 6);
          e.project = ColText(r, 7);
          e.worker = ColText(r, 8);
          e.model = ColText(r, 9);
          e.stage = ColText(r, 10);
          e.dur_ms = ColInt(r, 11);
          e.tokens_in = ColInt(r, 12);
          e.tokens_out = ColInt(r, 13);
          e.err_class = ColText(r, 14);
          e.detail = ColText(r, 15);
          return {};
        } catch (const std::exception& ex) {
          return fail(Errc::other, std::string("scan diag: ") + ex.what());
        }
      },
      on_page);
}

}  // namespace ludra::store
