// The task board: creating and listing tasks, dispatch to runners, completion and failure,
// the cost ledger and summary, and the enrolment profile new runners are set up from.
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "api/handler.h"
#include "api/respond.h"
#include "base/run_slots.h"
#include "records/auth.h"
#include "records/ledger.h"
#include "records/pipeline.h"
#include "records/wire.h"

namespace ludra::api {

namespace {

// Tasks read from the store at a time while a list streams: at most this many, and of texts at
// most about this many bytes (a page's last task may pass them; a large task is a page alone).
constexpr size_t kListPage = 256;
constexpr size_t kListPageBytes = 512 << 10;

// Pages read ahead of the one being sent, while they hold less than kAheadBytes together.
constexpr size_t kPagesAhead = 2;
constexpr size_t kAheadBytes = 1 << 20;

// The scheduling priority of a list's threads: reading, encoding and sending a whole board takes a
// CPU for a good while, and dispatch and the other short requests must not queue behind a few.
constexpr int kListReaderNice = 10;

// Hands the encoded pages of a list from the thread reading them to the one sending them,
// holding few at a time, each charged to the request's party until it has gone out.
class PageQueue {
 public:
  struct Page {
    std::string text;  // the page's tasks as a JSON array
    net::Charge charge;
    std::string_view elements() const { return std::string_view(text).substr(1, text.size() - 2); }
  };

  explicit PageQueue(net::Charge like) : like_(std::move(like)) {}

  // The reader's on_page: encodes the page (the list's own encoding of its tasks, without the
  // brackets), waits for room and hands it over; fails once the sender has given up.
  std::function<Status(std::span<records::Task>)> Sink() {
    return [this](std::span<records::Task> page) -> Status {
      size_t read = 0;
      for (const records::Task& t : page) read += records::TextBytes(t);
      // The page read and its encoding (whose buffer may hold twice its text) are charged at
      // once, so that a list never holds one while it waits for room for the other; the charge
      // is then set to what the two hold.
      Page out{{}, like_.sibling(net::Held::kept)};
      if (Status st = TakeKept(out.charge, 3 * read); !st) return st;
      json::Writer enc;
      enc.begin_array();
      for (const records::Task& t : page) json::write_value(enc, t);
      enc.end_array();
      out.text = enc.take();
      const size_t held = read + out.text.capacity();
      if (held < out.charge.bytes()) out.charge.shrink(out.charge.bytes() - held);
      if (Status st = TakeKept(out.charge, held - out.charge.bytes()); !st) return st;
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] {
        return cancelled_ || pages_.empty() ||
               (pages_.size() < kPagesAhead && ahead_bytes_ + out.text.size() <= kAheadBytes);
      });
      if (cancelled_) return fail(Errc::unavailable, "list tasks: sender gone");
      // The page read goes once this returns; the encoding goes on with the page.
      out.charge.shrink(read);
      ahead_bytes_ += out.text.size();
      pages_.push_back(std::move(out));
      cv_.notify_all();
      return {};
    };
  }
  // The reader is done, with how its walk ended.
  void Close(Status result) {
    std::lock_guard lock(mu_);
    result_ = std::move(result);
    closed_ = true;
    cv_.notify_all();
  }
  // The next page; false once the reader is done and every page was taken.
  bool Next(Page& page) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !pages_.empty() || closed_; });
    if (pages_.empty()) return false;
    page = std::move(pages_.front());
    pages_.pop_front();
    ahead_bytes_ -= page.text.size();
    cv_.notify_all();
    return true;
  }
  void Cancel() {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }
  Status Result() {
    std::lock_guard lock(mu_);
    return result_;
  }

 private:
  const net::Charge like_;  // of nothing: the party the pages are charged to
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Page> pages_;
  size_t ahead_bytes_ = 0;
  bool closed_ = false;
  bool cancelled_ = false;
  Status result_;
};

constexpr std::string_view kSharedHostRefusal =
    "the agentic executor is not available on the shared host \u2014 self-host to run code";

// Work that runs the agentic executor on the coordinator's fleet: refused where tenants share it.
// The comparison is exact on purpose; only these words start the executor.
bool isExecutorWork(const records::Task& t) {
  return t.type == "execute" || t.type == "review" || t.pipeline == records::kExecuteReview;
}

// Whether the request runs as a person rather than a runner or an administrator, whose acting as
// a worker is checked by the handler.
bool ActsBelowRunner(const Settings& cfg, const net::Request& r) {
  return cfg.auth && !records::RoleAtLeast(PrincipalFrom(r).role, "runner");
}

}  // namespace

void createTask(const Settings& cfg, net::Request& r, net::ResponseWriter& w) {
  records::Task task;
  if (auto rd = readJSON(r, task); !rd) return writeError(w, 400, rd.error().message);
  if (task.context_refs.size() > records::kMaxContextRefs) {
    return writeError(w, 400,
                      "too many context references: " + std::to_string(task.context_refs.size()) +
                          " (at most " + std::to_string(records::kMaxContextRefs) + ")");
  }
  if (cfg.shared_host && isExecutorWork(task)) return writeError(w, 403, kSharedHostRefusal);
  if (Status room = store(r).RoomFor(records::TextBytes(task), "new task"); !room) {
    return writeError(w, 507, room.error().message);
  }
  auto id = store(r).CreateTask(std::move(task));
  if (!id) return writeError(w, 500, id.error().message);
  writeJSON(w, 200, records::IdAnswer{*id});
}

void listTasks(const Settings&, net::Request& r, net::ResponseWriter& w) {
  records::TaskFilter filter{r.query("status"), r.query("worker"), r.query("project")};
  // A board grows without bound (tasks are never deleted): it goes out page by page as it is
  // read, and no request holds more of it than a few pages. One thread reads and encodes while
  // another sends the pages before, both at a lower priority; this one waits for them.
  JSONArrayWriter out(w, 200, "null");
  PageQueue queue(r.charge(net::Held::kept));
  store::Store& s = store(r);
  Status sent;
  auto lower_priority = [] {
    // The thread is this list's alone: its priority ends with it.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kListReaderNice);
  };
  std::thread reader, sender;
  try {
    reader = std::thread([&] {
      lower_priority();
      queue.Close(s.ForEachTaskPage(filter, kListPage, kListPageBytes, queue.Sink()));
    });
    sender = std::thread([&] {
      lower_priority();
      for (PageQueue::Page page; sent && queue.Next(page); page = {}) {
        sent = out.Add(page.elements());
      }
      if (!sent) return queue.Cancel();
      if (Status read = queue.Result(); !read) {
        return out.Fail(read.error().code == Errc::unavailable ? 503 : 500, read.error().message);
      }
      (void)out.Finish();
    });
  } catch (const std::system_error& e) {
    queue.Cancel();
    if (reader.joinable()) reader.join();
    return out.Fail(500, std::string("list tasks: ") + e.what());
  }
  // The list's own threads do the work, at their lower priority; this one only waits.
  BlockingWait blocked;
  reader.join();
  sender.join();
  if (!sent) out.Fail(500, sent.error().message);
}

void next(const Settings&, net::Request& r, net::ResponseWriter& w) {
  // A claim changes the queue, and any page can make a browser send a GET with its cookie (an
  // image) past the cross-origin check, which judges only unsafe methods: runners claim with
  // their token, and the board with a POST.
  if (TokenFromCookie(r)) {
    return writeError(w, 403,
                      "forbidden: a session claims a task with POST /tasks/{id}/claim, not GET "
                      "/next");
  }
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

namespace {

// A report from a worker that no longer holds its task is stale: 409, so the runner drops it.
void writeReportAnswer(net::ResponseWriter& w, const Status& st) {
  if (!st && st.error().code == Errc::conflict) return writeError(w, 409, st.error().message);
  if (!st && st.error().code == Errc::forbidden) return writeError(w, 403, st.error().message);
  writeNoContentOr404(w, st);
}

}  // namespace

void completeTask(const Settings& cfg, net::Request& r, net::ResponseWriter& w) {
  records::CompleteBody body;
  if (auto rd = readJSON(r, body); !rd) return writeError(w, 400, rd.error().message);
  const std::string id = PathValue(r, "id");
  // A person completes only a plain task claimed under their own name or a worker they
  // registered (the board's "Done"); a pipeline's stages and its verdicts are the runners'.
  // Runners and administrators complete any task.
  if (ActsBelowRunner(cfg, r)) {
    auto task = store(r).GetTask(id);
    if (!task) return writeNoContentOr404(w, fail(task.error()));
    if (task->assigned_worker.empty()) {
      return writeError(w, 403, "forbidden: the task is claimed by no one");
    }
    if (!CheckActingAs(cfg, r, w, task->assigned_worker)) return;
    return writeReportAnswer(
        w, store(r).CompletePlainTask(id, body.result_ref, body.worker, task->assigned_worker));
  }
  writeReportAnswer(w, store(r).CompleteTask(id, body.result_ref, body.worker));
}

void failTask(const Settings&, net::Request& r, net::ResponseWriter& w) {
  records::FailBody body;
  if (auto rd = readJSON(r, body); !rd) return writeError(w, 400, rd.error().message);
  writeReportAnswer(w, store(r).FailTask(PathValue(r, "id"), body.reason, body.worker));
}

void releaseTask(const Settings& cfg, net::Request& r, net::ResponseWriter& w) {
  std::string worker = r.query("worker");
  if (worker.empty()) return writeError(w, 400, "missing worker");
  // A person releases only as themselves or a worker they registered, as with claims.
  if (ActsBelowRunner(cfg, r) && !CheckActingAs(cfg, r, w, worker)) return;
  writeNoContentOr404(w, store(r).Release(PathValue(r, "id"), worker));
}

void setTaskProject(const Settings&, net::Request& r, net::ResponseWriter& w) {
  records::ProjectBody body;
  if (auto rd = readJSON(r, body); !rd) return writeError(w, 400, rd.error().message);
  writeNoContentOr404(w, store(r).UpdateTaskProject(PathValue(r, "id"), body.project));
}

namespace {

// The name in an Idempotency-Key header: a quoted string (or the bare text) of visible ASCII;
// nullopt when it is none of those or longer than the ledger takes.
std::optional<std::string> IdempotencyKey(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  if (value.empty() || value.size() > records::kMaxIdempotencyKey) return std::nullopt;
  for (char c : value) {
    if (c < 0x21 || c > 0x7e || c == '"' || c == '\\') return std::nullopt;
  }
  return std::string(value);
}

}  // namespace

void addLedger(const Settings&, net::Request& r, net::ResponseWriter& w) {
  records::LedgerEntry entry;
  if (auto rd = readJSON(r, entry); !rd) return writeError(w, 400, rd.error().message);
  // A runner names each entry it reports and sends it again, under the same name, when the answer
  // to the first was lost: the store writes one row per name.
  if (std::string value = r.headers().get(records::kIdempotencyKeyHeader); !value.empty()) {
    auto key = IdempotencyKey(value);
    if (!key) return writeError(w, 400, "invalid " + std::string(records::kIdempotencyKeyHeader));
    entry.report_key = std::move(*key);
  }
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
  store::Store& s = store(r);
  auto totals = s.CostTotalsSince(since);
  if (!totals) return writeError(w, 500, totals.error().message);
  // The days (one a day the ledger has rows of, whatever times its reports carry) go out a page at
  // a time inside the summary, "null" when there are none.
  ListShape shape;
  std::tie(shape.prefix, shape.suffix) = AroundLastList(json::encode(*totals), shape.when_empty);
  writeJSONPages<records::DayCost>(
      r, w, [&](const auto& sink) { return s.ForEachDayCostPage(since, sink); }, std::move(shape));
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
