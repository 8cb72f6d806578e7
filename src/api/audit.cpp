// The audit layer, which records every changing request once its handler has answered, and the
// endpoints that list, verify and export the request's store's audit log.
#include "records/audit.h"

#include <span>
#include <string>
#include <utility>

#include "api/audit_row.h"
#include "api/handler.h"
#include "api/respond.h"
#include "api/server.h"
#include "base/log.h"
#include "base/text.h"

namespace ludra::api {

namespace {

constexpr int64_t kDefaultAuditLimit = 100;
constexpr int64_t kExportMinLimit = 100000;

// The workers' frequent calls, by the route that serves them: never a name inside a path that
// happens to end like one (a job named "x/heartbeat").
bool AuditNoisy(const Route* route) {
  return route != nullptr && (route->traits & kWorkerCall) != 0;
}

// What the route answers when its change is made.
int SuccessStatus(const Route* route) {
  if (route != nullptr && (route->traits & kNoContent) != 0) return 204;
  if (route != nullptr && (route->traits & kCreated) != 0) return 201;
  return 200;
}

bool Audited(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "DELETE";
}

constexpr std::string_view kAuditOfferKey = "audit.offer";

// Put with an audited request for its handler to take the row over (TakeAuditRow).
struct AuditOffer {
  bool taken = false;
};

// The request's row, its status left to fill in.
records::AuditEntry AuditEntryOf(const net::Request& r, std::string path) {
  records::AuditEntry e;
  e.actor = PrincipalFrom(r).name;
  if (e.actor.empty()) e.actor = "anon";
  e.action = r.method();
  e.target = std::move(path);
  return e;
}

int64_t LimitOrDefault(const std::string& text) {
  auto n = text::atoi(text);
  return n && *n > 0 ? *n : kDefaultAuditLimit;
}

records::AuditFilter AuditFilterFrom(const net::Request& r) {
  records::AuditFilter f;
  f.actor = r.query("actor");
  f.action = r.query("action");
  f.limit = LimitOrDefault(r.query("limit"));
  auto since = text::atoi(r.query("since"));
  f.since = since ? *since : 0;
  return f;
}

}  // namespace

HandlerFn Server::auditMiddleware(HandlerFn next) {
  return [next = std::move(next)](net::Request& r, net::ResponseWriter& w) {
    if (!Audited(r.method())) {
      next(r, w);
      return;
    }
    const Route* route = RouteFor(r.method(), r.path());
    if (AuditNoisy(route)) {
      next(r, w);
      return;
    }
    std::string path = DecodedPath(r);
    // What the handler queues (the gateway's usage record) goes out in the audit row's commit.
    store::Store::AppendFollows follows(store(r));
    auto offer = std::make_shared<AuditOffer>();
    r.ctx()[std::string(kAuditOfferKey)] = offer;
    // Whatever the handler changes, through whichever store call, commits with the row of its
    // success; when the row cannot be written, the change is not kept and the handler answers
    // the failure. A handler that wrote its row itself (CommitAudited, TakeAuditRow) has none
    // ride.
    records::AuditEntry success = AuditEntryOf(r, path);
    success.status = SuccessStatus(route);
    auto rider = store(r).AuditRowRides(success, [offer] { return offer->taken; });
    next(r, w);
    // A handler whose answer goes on after it returns commits the row itself. One whose change
    // committed and then answered otherwise (a failure after it, a redirect) has that answer
    // recorded too.
    if (offer->taken || (rider->Rode() && w.status() == success.status)) return;
    records::AuditEntry e = AuditEntryOf(r, std::move(path));
    // Asked of the writer after the handler: the frame may still answer in the handler's place
    // (a body over its cap), and the writer knows what is sent.
    e.status = w.status();
    // Committed before the answer's end leaves (a plain answer is sent, a streamed one gets its
    // last chunk, once this returns), so whoever has the whole answer finds it in the log, crash
    // or not. This row records an answer that changed nothing: a failed append cannot change it
    // any more.
    if (Status st = store(r).AppendAudit(e); !st) {
      log::line("audit: " + e.action + " " + e.target + " (" + std::to_string(e.status) +
                ") not recorded: " + st.error().message);
    }
  };
}

void AuditRow::Commit(int status, std::function<void(Status)> committed) {
  records::AuditEntry e = entry_;
  e.status = status;
  store_->QueueAudit(std::move(e), std::move(committed));
}

std::shared_ptr<AuditRow> TakeAuditRow(net::Request& r) {
  const auto* offer = r.ctx_value<std::shared_ptr<AuditOffer>>(kAuditOfferKey);
  if (offer == nullptr || (*offer)->taken) return nullptr;
  (*offer)->taken = true;
  return std::make_shared<AuditRow>(StoreRefFrom(r), AuditEntryOf(r, DecodedPath(r)));
}

Status CommitAudited(net::Request& r, int status, const std::function<Status()>& change) {
  const auto* offer = r.ctx_value<std::shared_ptr<AuditOffer>>(kAuditOfferKey);
  if (offer == nullptr || (*offer)->taken) return change();
  records::AuditEntry e = AuditEntryOf(r, DecodedPath(r));
  e.status = status;
  Status st = store(r).AuditedChange(std::move(e), change);
  // Written with its row; otherwise the layer writes the row of the answer given instead.
  if (st) (*offer)->taken = true;
  return st;
}

// The audit rows of f as one JSON array ("[]" for none), read and sent a page at a time.
void WriteAuditPages(net::Request& r, net::ResponseWriter& w, const records::AuditFilter& f) {
  store::Store& s = store(r);
  writeJSONPages<records::AuditEntry>(
      r, w, [&](const auto& sink) { return s.ForEachAuditPage(f, sink); }, PresentList());
}

void listAudit(const Settings&, net::Request& r, net::ResponseWriter& w) {
  WriteAuditPages(r, w, AuditFilterFrom(r));
}

void verifyAudit(const Settings&, net::Request& r, net::ResponseWriter& w) {
  auto v = store(r).VerifyAudit();
  if (!v) {
    writeError(w, 500, v.error().message);
    return;
  }
  writeJSON(w, 200, *v);
}

// The export as CSV lines, a page at a time, each page charged to the request's party while it is
// written out.
void WriteAuditCSV(net::Request& r, net::ResponseWriter& w, const records::AuditFilter& f) {
  w.headers().set("Content-Disposition", "attachment; filename=\"audit.csv\"");
  HeldThenStreamed out(w, 200, "text/csv");
  const net::Charge like = r.charge(net::Held::kept);
  Status sent = out.Add(records::kAuditCSVHeader);
  Status walked = store(r).ForEachAuditPage(f, [&](std::span<records::AuditEntry> page) -> Status {
    if (!sent) return sent;
    std::string text;
    records::AppendAuditCSV(text, page);
    net::Charge charge = like.sibling(net::Held::kept);
    if (Status st = TakeKept(charge, text.capacity() + text.size()); !st) return st;
    sent = out.Add(text);
    return sent;
  });
  EndPages(out, sent, walked);
}

void exportAudit(const Settings&, net::Request& r, net::ResponseWriter& w) {
  records::AuditFilter f = AuditFilterFrom(r);
  if (f.limit < kExportMinLimit) f.limit = kExportMinLimit;
  if (r.query("format") == "csv") return WriteAuditCSV(r, w, f);
  w.headers().set("Content-Disposition", "attachment; filename=\"audit.json\"");
  WriteAuditPages(r, w, f);
}

}  // namespace ludra::api
