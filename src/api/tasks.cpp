// The task board: creating and listing tasks, dispatch to runners, completion and failure,
// the cost ledger and summary, and the enrolment profile new runners are set up from.
#include <optional>
#include <span>
#include <string>

#include "api/handler.h"
#include "api/respond.h"
#include "records/wire.h"

namespace ludra::api {

namespace {

// Tasks read from the store at a time while a list streams.
constexpr size_t kListPage = 256;

constexpr std::string_view kSharedHostRefusal =
    "the agentic executor is not available on the shared host \u2014 self-host to run code";

// Work that runs the agentic executor on the coordinator's fleet: refused where tenants share it.
// The comparison is exact on purpose; only these words start the executor.
bool isExecutorWork(const records::Task& t) {
  return t.type == "execute" || t.type == "review" || t.pipeline == "execute-review";
}

}  // namespace

void createTask(const Settings& cfg, net::Request& r, net::ResponseWriter& w) {
  records::Task task;
  if (auto rd = readJSON(r, task); !rd) return writeError(w, 400, rd.error().message);
  if (cfg.shared_host && isExecutorWork(task)) return writeError(w, 403, kSharedHostRefusal);
  auto id = store(r).CreateTask(std::move(task));
  if (!id) return writeError(w, 500, id.error().message);
  writeJSON(w, 200, records::IdAnswer{*id});
}

void listTasks(const Settings&, net::Request& r, net::ResponseWriter& w) {
  records::TaskFilter filter{r.query("status"), r.query("worker"), r.query("project")};
  // A board grows without bound (tasks are never deleted): it goes out page by page as it is
  // read, and no request holds more of it than a page.
  JSONArrayWriter out(w, 200, "null");
  auto st = store(r).ForEachTaskPage(filter, kListPage,
                                     [&](std::span<const records::Task> page) -> Status {
                                       for (const records::Task& t : page) {
                                         if (auto added = out.Add(json::encode(t)); !added)
                                           return added;
                                       }
                                       return {};
                                     });
  if (!st) return out.Fail(500, st.error().message);
  (void)out.Finish();
}

void next(const Settings&, net::Request& r, net::ResponseWriter& w) {
  std::string worker = r.query("worker");
  if (worker.empty()) return writeError(w, 400, "missing worker");
  auto claimed = store(r).ClaimNext(worker, r.query("project"));
  if (!claimed) {
    if (claimed.error().is_not_found()) return writeError(w, 404, "unknown worker");
    return writeError(w, 500, claimed.error().message);
  }
  if (!claimed->has_value()) return w.set_status(204);
  writeJSON(w, 200, **claimed);
}

void completeTask(const Settings&, net::Request& r, net::ResponseWriter& w) {
  records::CompleteBody body;
  if (auto rd = readJSON(r, body); !rd) return writeError(w, 400, rd.error().message);
  writeNoContentOr404(w, store(r).CompleteTask(PathValue(r, "id"), body.result_ref));
}

void failTask(const Settings&, net::Request& r, net::ResponseWriter& w) {
  records::FailBody body;
  if (auto rd = readJSON(r, body); !rd) return writeError(w, 400, rd.error().message);
  writeNoContentOr404(w, store(r).FailTask(PathValue(r, "id"), body.reason));
}

void releaseTask(const Settings&, net::Request& r, net::ResponseWriter& w) {
  std::string worker = r.query("worker");
  if (worker.empty()) return writeError(w, 400, "missing worker");
  writeNoContentOr404(w, store(r).Release(PathValue(r, "id"), worker));
}

void setTaskProject(const Settings&, net::Request& r, net::ResponseWriter& w) {
  records::ProjectBody body;
  if (auto rd = readJSON(r, body); !rd) return writeError(w, 400, rd.error().message);
  writeNoContentOr404(w, store(r).UpdateTaskProject(PathValue(r, "id"), body.project));
}

void addLedger(const Settings&, net::Request& r, net::ResponseWriter& w) {
  records::LedgerEntry entry;
  if (auto rd = readJSON(r, entry); !rd) return writeError(w, 400, rd.error().message);
  if (auto st = store(r).AddLedger(entry); !st) return writeError(w, 500, st.error().message);
  w.set_status(204);
}

void cost(const Settings&, net::Request& r, net::ResponseWriter& w) {
  int64_t since = 0;
  if (std::string text = r.query("since"); !text.empty()) {
    auto v = QueryInt(text);
    if (!v) return writeError(w, 400, "invalid 'since' parameter");
    since = *v;
  }
  auto summary = store(r).CostSince(since);
  if (!summary) return writeError(w, 500, summary.error().message);
  writeJSON(w, 200, *summary);
}

void getEnroll(const Settings&, net::Request& r, net::ResponseWriter& w) {
  auto profile = store(r).GetEnrollProfile();
  if (!profile) return writeError(w, 500, profile.error().message);
  writeJSON(w, 200, *profile);
}

void putEnroll(const Settings&, net::Request& r, net::ResponseWriter& w) {
  records::EnrollProfile profile;
  if (auto rd = readJSON(r, profile); !rd) return writeError(w, 400, rd.error().message);
  if (auto st = store(r).SetEnrollProfile(profile); !st) {
    return writeError(w, 500, st.error().message);
  }
  w.set_status(204);
}

}  // namespace ludra::api
