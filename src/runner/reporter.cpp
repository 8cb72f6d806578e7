/*
 * Sends spooled reports to the coordinator and turns each answer into removal, a wait or a
 * replacement. Send and Loop both go through PumpWith, which holds send_mu_ for a whole run of
 * deliveries and takes mu_ only to read or update items_, so queries and new Sends are not blocked
 * by a slow POST. Each pass takes the first due item from NextDue, posts it with Deliver, and
 * Apply settles it, pauses everything through resume_at_, delays that item or hands it to Refuse.
 * Settle keeps an outcome only for an item a Send still waits on; kicked_ and wake_ make Loop work
 * out its wait again.
 */
#include "runner/reporter.h"

#include <time.h>

#include <algorithm>
#include <charconv>

#include "base/duration.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "net/server.h"
#include "records/wire.h"

namespace ludra::runner {

namespace {

// A stopped runner still gives a finished report one try, this long at most; the spool keeps it
// for the next start either way.
constexpr std::chrono::seconds kStoppingTry{5};
// The most a "Retry-After" can make a report wait: a stray huge value must not park it for days.
constexpr std::chrono::seconds kMaxRetryAfter{600};

// The task id is escaped because it becomes a path segment. An unknown kind gives "", which
// Deliver treats as a drop without any request being made.
std::string PathOf(const SpooledReport& r) {
  if (r.kind == kReportComplete) return "/tasks/" + url::path_escape(r.task_id) + "/complete";
  if (r.kind == kReportFail) return "/tasks/" + url::path_escape(r.task_id) + "/fail";
  if (r.kind == kReportLedger) return "/ledger";
  if (r.kind == kReportDiag) return "/diag";
  return "";
}

// Only completions and failures count as a task's result; ledger and diagnostic entries never hold
// a task back from being failed.
bool IsResult(const SpooledReport& r) { return r.kind == kReportComplete || r.kind == kReportFail; }

// The stored name comes first; these fallbacks name reports whose file has an empty what.
std::string WhatOf(const SpooledReport& r) {
  if (!r.what.empty()) return r.what;
  if (r.kind == kReportComplete) return "report completion for " + r.task_id;
  if (r.kind == kReportFail) return "report failure for " + r.task_id;
  if (r.kind == kReportLedger) return "ledger for " + r.task_id;
  return "append diag";
}

// Most of a report's body a log line shows when the report is lost.
constexpr size_t kLostBodyBytes = 16 << 10;
// Most of the coordinator's answer a failure reason quotes.
constexpr size_t kAnswerBytes = 200;

// Rounded to a tenth of a second before formatting, so a jittered 1234 ms wait is logged as 1.2 s.
std::string Seconds(std::chrono::milliseconds d) {
  return duration::format(duration::round(std::chrono::duration_cast<duration::Nanos>(d),
                                          std::chrono::milliseconds(100)));
}

// "11 MB", "12 KB" or "36 bytes", rounded.
std::string SizeText(size_t bytes) {
  // Rounded to the nearest unit: 11,499,999 bytes gives (11,499,999 + 500,000) / 1,000,000 = 11
  // MB, and 1,500 bytes gives 2 KB.
  if (bytes >= 1'000'000) return std::to_string((bytes + 500'000) / 1'000'000) + " MB";
  if (bytes >= 1'000) return std::to_string((bytes + 500) / 1'000) + " KB";
  return std::to_string(bytes) + " bytes";
}

// Why the coordinator will never take the report, as its task's failure says it.
std::string RefusalReason(const SpooledReport& r, int status, std::string_view answer, int holds) {
  // The status and the coordinator's first answer line, for example "422 bad field", quoted in
  // every reason except a 413 over the limit.
  std::string quoted = std::to_string(status);
  if (!answer.empty()) quoted += " " + std::string(answer);
  // A 413 is told as a size problem. When the body exceeds the default server limit, that limit is
  // given in MiB (limit >> 20 divides by 1,048,576); otherwise the answer is quoted.
  if (status == 413) {
    // A coordinator takes bodies of up to its server's default size.
    const size_t limit = net::ServerOptions{}.max_body_bytes;
    if (r.body.size() > limit) {
      return "result of " + SizeText(r.body.size()) + " is over the coordinator's limit of " +
             std::to_string(limit >> 20) + " MiB";
    }
    return "result of " + SizeText(r.body.size()) + " is too large for the coordinator (" + quoted +
           ")";
  }
  // Reached when Refuse is called after repeated holds, for example status 422 and holds 10 give
  // "the coordinator refused the result 10 times (422 bad field)".
  if (holds >= kMaxHolds) {
    return "the coordinator refused the result " + std::to_string(holds) + " times (" + quoted +
           ")";
  }
  return "the coordinator refused the result (" + quoted + ")";
}

}  // namespace

// 2xx is checked first; the listed codes follow. Anything else at or above 500, or below 200, is
// retried. Every remaining code, such as 422 or a 3xx, is held.
ReportVerdict JudgeReportStatus(int status) {
  if (status >= 200 && status < 300) return ReportVerdict::delivered;
  switch (status) {
    case 403:  // not this worker's to report
    case 404:  // no such task any more
    case 409:
    case 410:
      return ReportVerdict::drop;
    case 400:  // a body it cannot read: the same body never will be
    case 413:  // too large: the same body always will be
      return ReportVerdict::refuse;
    case 401:  // a token being replaced
    case 408:
    case 425:
    case 429:
      return ReportVerdict::retry;
    default:
      break;
  }
  if (status >= 500 || status < 200) return ReportVerdict::retry;
  return ReportVerdict::hold;
}

// Surrounding spaces and tabs are ignored. "120" gives 120 s. A value with a sign or any other
// non-digit goes to the date form, so "-5" is unreadable and gives none.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, int64_t now_unix) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t secs = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
    // A number too large for int64 still asks for a wait, and Apply caps it at kMaxRetryAfter
    // anyway.
    if (ec == std::errc::result_out_of_range) return kMaxRetryAfter;
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return std::chrono::seconds(secs);
  }
  // An HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
  std::tm tm{};
  std::string text(value);
  // Only the exact GMT form is accepted, and the whole text must be used up. Trailing text fails
  // the parse.
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  int64_t at = ::timegm(&tm);
  // Wall-clock seconds from now_unix. A date already past gives 0 rather than a negative wait.
  return std::chrono::seconds(std::max<int64_t>(at - now_unix, 0));
}

// The jitter generator is seeded from the steady clock, so runners started together still draw
// different backoffs.
Reporter::Reporter(const Client& client, std::string spool_dir, ReporterOptions options,
                   std::string shared_dir)
    : client_(client),
      options_(options),
      spool_(std::move(spool_dir), std::move(shared_dir)),
      jitter_(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count())) {}

// Reports left on disk are due at once and awaited by no Send. Their seqs come from the spool, so
// they sort before any report Add makes later.
Status Reporter::Open() {
  std::lock_guard lock(mu_);
  auto entries = spool_.Open();
  if (!entries) return fail(entries.error());
  const SteadyTime now = std::chrono::steady_clock::now();
  for (SpoolEntry& e : *entries) {
    const uint64_t seq = e.seq;
    items_.emplace(seq, Item{std::move(e), now, 0, 0, false, false});
  }
  if (!items_.empty()) {
    log::line("report spool: " + std::to_string(items_.size()) +
              " report(s) left by an earlier run to deliver");
  }
  return {};
}

ReportOutcome Reporter::Send(std::stop_token stop, SpooledReport report) {
  std::vector<SpooledReport> one;
  one.push_back(std::move(report));
  return Send(std::move(stop), std::move(one));
}

// An empty batch has nothing to wait for and counts as delivered.
ReportOutcome Reporter::Send(std::stop_token stop, std::vector<SpooledReport> reports) {
  if (reports.empty()) return ReportOutcome::delivered;
  uint64_t first = 0;
  uint64_t last = 0;
  {
    std::lock_guard lock(mu_);
    std::vector<SpoolEntry> entries;
    for (SpooledReport& r : reports) entries.push_back(spool_.Add(std::move(r)));
    // The last first: a kill between two writes leaves what follows the first report on disk,
    // never the first without it.
    for (auto e = entries.rbegin(); e != entries.rend(); ++e) Keep(*e);
    first = entries.front().seq;
    last = entries.back().seq;
    const SteadyTime now = std::chrono::steady_clock::now();
    for (SpoolEntry& e : entries) {
      const uint64_t seq = e.seq;
      // Only the first report is awaited, because its outcome is the one returned. The others
      // settle without a record in settled_.
      items_.emplace(seq, Item{std::move(e), now, 0, 0, seq == first, false});
    }
    // The flag makes a sleeping Loop pass once more. The Send below may still be waiting for
    // send_mu_ while Loop delivers.
    kicked_ = true;
  }
  wake_.notify_all();
  // With a stop already requested, the empty token cannot cancel the try, and the 5 s timeout
  // bounds it instead.
  if (stop.stop_requested()) {
    PumpWith({}, kStoppingTry, last);
  } else {
    // until is the batch's last seq, so the pump runs until the whole batch has left items_,
    // unless a report must wait first.
    PumpWith(stop, std::nullopt, last);
  }
  std::lock_guard lock(mu_);
  auto it = settled_.find(first);
  if (it == settled_.end()) {
    // Not settled yet, so Loop will finish it later. Clearing awaited stops its outcome from being
    // stored in settled_ where no Send would ever collect it.
    if (auto item = items_.find(first); item != items_.end()) item->second.awaited = false;
    return ReportOutcome::kept;
  }
  ReportOutcome out = it->second;
  settled_.erase(it);
  return out;
}

// Called with mu_ held, so spool writes and Add's seq order stay together.
void Reporter::Keep(SpoolEntry& entry) {
  if (auto st = spool_.Persist(entry); !st) {
    // Still sent, and kept in memory until it is; the runner takes no more work meanwhile.
    spool_failed_ = true;
    log::line(WhatOf(entry.report) + ": " + st.error().message +
              " (not kept on disk; held in memory until the spool can be written)");
  }
}

// Items are written in seq order and the first failure is returned. spool_failed_ stays set until
// the Probe also succeeds, so a folder that broke with nothing unwritten is still reported.
Status Reporter::KeepUnkept() {
  std::lock_guard lock(mu_);
  if (!spool_failed_) return {};
  for (auto& [seq, item] : items_) {
    if (!item.entry.file.empty()) continue;
    if (auto st = spool_.Persist(item.entry); !st) return st;
  }
  if (auto st = spool_.Probe(); !st) return st;
  spool_failed_ = false;
  return {};
}

void Reporter::LogUnkept() const {
  std::lock_guard lock(mu_);
  // Without a folder no report is ever written to disk, so every one would be listed; nothing is
  // logged instead.
  if (spool_.dir().empty()) return;
  for (const auto& [seq, item] : items_) {
    const SpoolEntry& e = item.entry;
    if (!e.file.empty()) continue;
    // At most 16 KiB (16 << 10 = 16,384 bytes) of the body, with a marker when it was cut.
    std::string body = e.report.body.substr(0, kLostBodyBytes);
    if (body.size() < e.report.body.size()) body += "... (cut)";
    log::line(WhatOf(e.report) + ": lost: neither delivered nor kept on disk; its body: " + body);
  }
}

void Reporter::Pump(std::stop_token stop) { PumpWith(std::move(stop), std::nullopt, 0); }

void Reporter::PumpWith(std::stop_token stop, std::optional<std::chrono::milliseconds> timeout,
                        uint64_t until) {
  // Held for the whole run of deliveries, so Send and Loop never post at the same time and a
  // task's reports keep their order.
  std::lock_guard sending(send_mu_);
  for (;;) {
    if (stop.stop_requested()) return;
    std::optional<SpoolEntry> next;
    {
      std::lock_guard lock(mu_);
      // With until set, the pump stops once that seq has been settled and erased, even if other
      // reports are due.
      if (until != 0 && !items_.contains(until)) return;
      next = NextDue(std::chrono::steady_clock::now());
    }
    if (!next) return;
    Attempt a = Deliver(stop, *next, timeout);
    Apply(*next, a);
    // A retry sets resume_at_, so NextDue would find nothing until then anyway. A hold delays only
    // its own item, so the pump goes on with the others.
    if (a.verdict == ReportVerdict::retry) return;
  }
}

std::optional<SpoolEntry> Reporter::NextDue(SteadyTime now) const {
  // The global pause after a retry verdict stops every report, whatever its own due time.
  if (now < resume_at_) return std::nullopt;
  std::set<std::string, std::less<>> waiting;  // tasks with an earlier report still to go
  for (const auto& [seq, item] : items_) {
    const std::string& task = item.entry.report.task_id;
    // Seq order guarantees an earlier report of the same task was seen first. Reports without a
    // task id never block anything.
    if (!task.empty() && waiting.contains(task)) continue;
    if (item.due > now) {
      if (!task.empty()) waiting.insert(task);
      continue;
    }
    return item.entry;
  }
  return std::nullopt;
}

std::optional<SteadyTime> Reporter::NextWake() const {
  if (items_.empty()) return std::nullopt;
  std::optional<SteadyTime> wake;
  std::set<std::string, std::less<>> waiting;
  for (const auto& [seq, item] : items_) {
    const std::string& task = item.entry.report.task_id;
    // Only a task's earliest report can go first, so its later ones are left out of the wake time.
    // Each task-less report counts on its own.
    if (!task.empty() && !waiting.insert(task).second) continue;
    if (!wake || item.due < *wake) wake = item.due;
  }
  // No wake before the global pause ends. A due time already past gives a wake in the past, and
  // Loop's wait then returns at once.
  if (wake && *wake < resume_at_) wake = resume_at_;
  return wake;
}

Reporter::Attempt Reporter::Deliver(std::stop_token stop, const SpoolEntry& entry,
                                    std::optional<std::chrono::milliseconds> timeout) const {
  const std::string path = PathOf(entry.report);
  if (path.empty()) {
    return {ReportVerdict::drop, "unknown kind of report " + entry.report.kind, std::nullopt};
  }
  auto answer =
      client_.PostReport(std::move(stop), path, entry.report.body, entry.report.key, timeout);
  // A request that got no answer (unreachable, timeout or stop) is a retry, so the report stays
  // and everything waits.
  if (!answer) return {ReportVerdict::retry, answer.error().message, std::nullopt};
  ReportVerdict v = JudgeReportStatus(answer->status);
  Attempt a{v, "", std::nullopt, answer->status, ""};
  if (v != ReportVerdict::delivered) {
    a.error = "POST " + path + ": unexpected status " + std::to_string(answer->status);
    // Retry-After is read for every undelivered answer, but Apply uses it only on a retry verdict.
    a.retry_after = ParseRetryAfter(answer->retry_after, std::time(nullptr));
    std::string_view text = answer->text;
    text = text.substr(0, text.find('\n'));
    // Only the first line of the answer, cut to 200 bytes and trimmed, goes into the refusal
    // reason.
    a.answer = std::string(text::trim_space(text.substr(0, kAnswerBytes)));
  }
  return a;
}

// The wait doubles per failure in a row from first_wait, capped at max_wait. With 1000 ms and
// 60000 ms, failures_ 1 gives 1000 and failures_ 3 gives 4000. failures_ 7 reaches 64000, which
// the cap turns into 60000, so the draw is between 30000 and 60000 ms.
std::chrono::milliseconds Reporter::Backoff() {
  auto wait = options_.first_wait;
  for (int i = 1; i < failures_ && wait < options_.max_wait; ++i) wait *= 2;
  wait = std::min(wait, options_.max_wait);
  // Somewhere in the upper half, so that a fleet cut off together does not come back together.
  std::uniform_int_distribution<int64_t> half(wait.count() / 2, wait.count());
  return std::chrono::milliseconds(half(jitter_));
}

void Reporter::Apply(const SpoolEntry& entry, const Attempt& a) {
  {
    std::lock_guard lock(mu_);
    auto it = items_.find(entry.seq);
    // The item is looked up again by seq under mu_, since the entry passed in is the copy taken
    // before the unlocked POST.
    if (it == items_.end()) return;
    Item& item = it->second;
    const std::string what = WhatOf(entry.report);
    const auto now = std::chrono::steady_clock::now();
    switch (a.verdict) {
      case ReportVerdict::delivered:
        if (item.tries > 0)
          log::line(what + ": delivered after " + std::to_string(item.tries + 1) + " tries");
        failures_ = 0;
        // The item's own name: KeepUnkept may have written it while it was being sent.
        spool_.Remove(item.entry);
        Settle(it, ReportOutcome::delivered);
        break;
      case ReportVerdict::drop:
        log::line(what + ": " + a.error +
                  " (dropped: the coordinator says the task is no longer this worker's)");
        failures_ = 0;
        spool_.Remove(item.entry);
        Settle(it, ReportOutcome::dropped);
        break;
      case ReportVerdict::retry: {
        ++failures_;
        ++item.tries;
        std::chrono::milliseconds wait = Backoff();
        // Recorded so that CoordinatorAnswered leaves a server-requested wait alone but cuts short
        // a backoff.
        asked_to_wait_ = a.retry_after.has_value();
        if (a.retry_after) {
          wait = std::chrono::duration_cast<std::chrono::milliseconds>(
              std::min(*a.retry_after, kMaxRetryAfter));
        }
        // resume_at_ is shared by every report, not this item's due, because an away or busy
        // coordinator affects them all.
        resume_at_ = now + wait;
        log::line(what + ": " + a.error + " (kept; next try in " + Seconds(wait) + ")");
        break;
      }
      case ReportVerdict::hold:
        failures_ = 0;
        ++item.tries;
        // The 10th hold refuses the report instead of delaying it again. A hold also resets
        // failures_, because the coordinator did answer.
        if (++item.holds >= kMaxHolds) {
          Refuse(it, a);
          break;
        }
        item.due = now + options_.max_wait;
        log::line(what + ": " + a.error + " (kept; not a refusal of the task, next try in " +
                  Seconds(options_.max_wait) + ")");
        break;
      case ReportVerdict::refuse:
        failures_ = 0;
        Refuse(it, a);
        break;
    }
    // Due times or the pause may have moved, so Loop must work out its wake again.
    kicked_ = true;
  }
  wake_.notify_all();
}

void Reporter::Refuse(std::map<uint64_t, Item>::iterator it, const Attempt& a) {
  Item& item = it->second;
  const SpooledReport& r = item.entry.report;
  const std::string what = WhatOf(r);
  // Only an original completion gets replaced. A second refusal of the replacing failure ends it
  // as refused, and any other kind ends as dropped.
  if (r.kind != kReportComplete || item.replaced) {
    log::line(what + ": " + a.error + " (refused for good; dropped)");
    spool_.Remove(item.entry);
    Settle(it, item.replaced ? ReportOutcome::refused : ReportOutcome::dropped);
    return;
  }
  // The task must not stay claimed for a result that can never arrive: it fails, saying why.
  records::CompleteBody done;
  (void)json::decode(r.body, done);
  // The worker is taken from the completion's body so the failure names the same worker.
  const records::FailBody failed{RefusalReason(r, a.status, a.answer, item.holds), done.worker};
  log::line(what + ": " + a.error +
            " (refused for good; the task is failed instead: " + failed.reason + ")");
  // The replacement keeps the seq, so it keeps its place in the order and the awaited flag of the
  // Send waiting on it.
  SpoolEntry replacement{item.entry.seq, "",
                         SpooledReport{std::string(kReportFail), r.task_id, json::encode(failed),
                                       "report failure for " + r.task_id}};
  // Written before the completion's file is removed, so at every moment at least one of the two is
  // on disk.
  Keep(replacement);
  spool_.Remove(item.entry);
  item.entry = std::move(replacement);
  item.replaced = true;
  item.holds = 0;
  // Due now, so the failure goes on the pump's next pass rather than after a wait.
  item.due = std::chrono::steady_clock::now();
}

void Reporter::Settle(std::map<uint64_t, Item>::iterator it, ReportOutcome outcome) {
  // A delivered replacement is reported to the waiting Send as refused, because the task was
  // failed rather than completed.
  if (it->second.replaced && outcome == ReportOutcome::delivered) outcome = ReportOutcome::refused;
  if (it->second.awaited) settled_[it->first] = outcome;
  items_.erase(it);
}

// Each pass pumps first. A kick that arrived during the pump skips the wait, so a report added
// meanwhile is not left until the next wake.
void Reporter::Loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    Pump(stop);
    std::unique_lock lock(mu_);
    if (kicked_) {
      kicked_ = false;
      continue;
    }
    std::optional<SteadyTime> wake = NextWake();
    if (wake) {
      // Wakes at the earliest due time, on a kick, or on stop. With nothing queued it waits only
      // for a kick or stop.
      wake_.wait_until(lock, stop, *wake, [&] { return kicked_; });
    } else {
      wake_.wait(lock, stop, [&] { return kicked_; });
    }
    kicked_ = false;
  }
}

void Reporter::CoordinatorAnswered() {
  {
    std::lock_guard lock(mu_);
    // Nothing to cut short when the pause came from Retry-After or has already ended.
    if (asked_to_wait_ || resume_at_ <= std::chrono::steady_clock::now()) return;
    resume_at_ = {};
    kicked_ = true;
  }
  wake_.notify_all();
}

// Checked against items still in memory, so it is false once the result has been delivered,
// dropped or refused.
bool Reporter::HoldsResultFor(std::string_view task_id) const {
  std::lock_guard lock(mu_);
  return std::any_of(items_.begin(), items_.end(), [&](const auto& kv) {
    return IsResult(kv.second.entry.report) && kv.second.entry.report.task_id == task_id;
  });
}

// Taken under one lock as a single snapshot, which failHeldTasks compares against the
// coordinator's list.
std::set<std::string, std::less<>> Reporter::TasksWithResults() const {
  std::lock_guard lock(mu_);
  std::set<std::string, std::less<>> tasks;
  for (const auto& [seq, item] : items_) {
    if (IsResult(item.entry.report)) tasks.insert(item.entry.report.task_id);
  }
  return tasks;
}

size_t Reporter::Pending() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace ludra::runner
