#include "runner/reporter.h"

#include <time.h>

#include <algorithm>
#include <charconv>

#include "base/duration.h"
#include "base/log.h"
#include "base/url.h"

namespace ludra::runner {

namespace {

// A stopped runner still gives a finished report one try, this long at most; the spool keeps it
// for the next start either way.
constexpr std::chrono::seconds kStoppingTry{5};
// The most a "Retry-After" can make a report wait: a stray huge value must not park it for days.
constexpr std::chrono::seconds kMaxRetryAfter{600};

std::string PathOf(const SpooledReport& r) {
  if (r.kind == kReportComplete) return "/tasks/" + url::path_escape(r.task_id) + "/complete";
  if (r.kind == kReportFail) return "/tasks/" + url::path_escape(r.task_id) + "/fail";
  if (r.kind == kReportLedger) return "/ledger";
  if (r.kind == kReportDiag) return "/diag";
  return "";
}

bool IsResult(const SpooledReport& r) { return r.kind == kReportComplete || r.kind == kReportFail; }

std::string WhatOf(const SpooledReport& r) {
  if (!r.what.empty()) return r.what;
  if (r.kind == kReportComplete) return "report completion for " + r.task_id;
  if (r.kind == kReportFail) return "report failure for " + r.task_id;
  if (r.kind == kReportLedger) return "ledger for " + r.task_id;
  return "append diag";
}

std::string Seconds(std::chrono::milliseconds d) {
  return duration::format(duration::round(std::chrono::duration_cast<duration::Nanos>(d),
                                          std::chrono::milliseconds(100)));
}

}  // namespace

ReportVerdict JudgeReportStatus(int status) {
  if (status >= 200 && status < 300) return ReportVerdict::delivered;
  switch (status) {
    case 403:  // not this worker's to report
    case 404:  // no such task any more
    case 409:
    case 410:
      return ReportVerdict::drop;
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

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, int64_t now_unix) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t secs = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
    if (ec == std::errc::result_out_of_range) return kMaxRetryAfter;
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return std::chrono::seconds(secs);
  }
  // An HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
  std::tm tm{};
  std::string text(value);
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  int64_t at = ::timegm(&tm);
  return std::chrono::seconds(std::max<int64_t>(at - now_unix, 0));
}

Reporter::Reporter(const Client& client, std::string spool_dir, ReporterOptions options)
    : client_(client),
      options_(options),
      spool_(std::move(spool_dir)),
      jitter_(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count())) {}

Status Reporter::Open() {
  std::lock_guard lock(mu_);
  auto entries = spool_.Open();
  if (!entries) return fail(entries.error());
  const SteadyTime now = std::chrono::steady_clock::now();
  for (SpoolEntry& e : *entries) {
    const uint64_t seq = e.seq;
    items_.emplace(seq, Item{std::move(e), now, 0, false});
  }
  if (!items_.empty()) {
    log::line("report spool: " + std::to_string(items_.size()) +
              " report(s) left by an earlier run to deliver");
  }
  return {};
}

ReportOutcome Reporter::Send(std::stop_token stop, SpooledReport report) {
  uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    SpoolEntry e = spool_.Add(std::move(report));
    if (auto st = spool_.Persist(e); !st) {
      // Still sent, and kept in memory until it is: a full disk must not lose the report either.
      log::line(WhatOf(e.report) + ": " + st.error().message + " (kept in memory only)");
    }
    seq = e.seq;
    items_.emplace(seq, Item{std::move(e), std::chrono::steady_clock::now(), 0, true});
    kicked_ = true;
  }
  wake_.notify_all();
  if (stop.stop_requested()) {
    PumpWith({}, kStoppingTry, seq);
  } else {
    PumpWith(stop, std::nullopt, seq);
  }
  std::lock_guard lock(mu_);
  auto it = settled_.find(seq);
  if (it == settled_.end()) {
    if (auto item = items_.find(seq); item != items_.end()) item->second.awaited = false;
    return ReportOutcome::kept;
  }
  ReportOutcome out = it->second;
  settled_.erase(it);
  return out;
}

void Reporter::Pump(std::stop_token stop) { PumpWith(std::move(stop), std::nullopt, 0); }

void Reporter::PumpWith(std::stop_token stop, std::optional<std::chrono::milliseconds> timeout,
                        uint64_t until) {
  std::lock_guard sending(send_mu_);
  for (;;) {
    if (stop.stop_requested()) return;
    std::optional<SpoolEntry> next;
    {
      std::lock_guard lock(mu_);
      if (until != 0 && !items_.contains(until)) return;
      next = NextDue(std::chrono::steady_clock::now());
    }
    if (!next) return;
    Attempt a = Deliver(stop, *next, timeout);
    Apply(*next, a);
    if (a.verdict == ReportVerdict::retry) return;
  }
}

std::optional<SpoolEntry> Reporter::NextDue(SteadyTime now) {
  if (now < resume_at_) return std::nullopt;
  std::set<std::string, std::less<>> waiting;  // tasks with an earlier report still to go
  for (auto it = items_.begin(); it != items_.end();) {
    const SpoolEntry& e = it->second.entry;
    const std::string& task = e.report.task_id;
    if (!task.empty() && waiting.contains(task)) {
      ++it;
      continue;
    }
    if (e.report.kind == kReportLedger && dropped_tasks_.contains(task)) {
      // The coordinator refused the task's result: an account of it would name a task it does
      // not hold.
      log::line(WhatOf(e.report) + ": dropped with the task's refused result");
      spool_.Remove(e);
      auto done = it++;
      Settle(done, ReportOutcome::dropped);
      continue;
    }
    if (it->second.due > now) {
      if (!task.empty()) waiting.insert(task);
      ++it;
      continue;
    }
    return e;
  }
  return std::nullopt;
}

std::optional<SteadyTime> Reporter::NextWake() const {
  if (items_.empty()) return std::nullopt;
  std::optional<SteadyTime> wake;
  std::set<std::string, std::less<>> waiting;
  for (const auto& [seq, item] : items_) {
    const std::string& task = item.entry.report.task_id;
    if (!task.empty() && !waiting.insert(task).second) continue;
    if (!wake || item.due < *wake) wake = item.due;
  }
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
  if (!answer) return {ReportVerdict::retry, answer.error().message, std::nullopt};
  ReportVerdict v = JudgeReportStatus(answer->status);
  Attempt a{v, "", std::nullopt};
  if (v != ReportVerdict::delivered) {
    a.error = "POST " + path + ": unexpected status " + std::to_string(answer->status);
    a.retry_after = ParseRetryAfter(answer->retry_after, std::time(nullptr));
  }
  return a;
}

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
    if (it == items_.end()) return;
    Item& item = it->second;
    const std::string what = WhatOf(entry.report);
    const auto now = std::chrono::steady_clock::now();
    switch (a.verdict) {
      case ReportVerdict::delivered:
        if (item.tries > 0)
          log::line(what + ": delivered after " + std::to_string(item.tries + 1) + " tries");
        failures_ = 0;
        spool_.Remove(entry);
        Settle(it, ReportOutcome::delivered);
        break;
      case ReportVerdict::drop:
        log::line(what + ": " + a.error +
                  " (dropped: the coordinator says the task is no longer this worker's)");
        failures_ = 0;
        if (IsResult(entry.report)) dropped_tasks_.insert(entry.report.task_id);
        spool_.Remove(entry);
        Settle(it, ReportOutcome::dropped);
        break;
      case ReportVerdict::retry: {
        ++failures_;
        ++item.tries;
        std::chrono::milliseconds wait = Backoff();
        asked_to_wait_ = a.retry_after.has_value();
        if (a.retry_after) {
          wait = std::chrono::duration_cast<std::chrono::milliseconds>(
              std::min(*a.retry_after, kMaxRetryAfter));
        }
        resume_at_ = now + wait;
        log::line(what + ": " + a.error + " (kept; next try in " + Seconds(wait) + ")");
        break;
      }
      case ReportVerdict::hold:
        failures_ = 0;
        ++item.tries;
        item.due = now + options_.max_wait;
        log::line(what + ": " + a.error + " (kept; not a refusal of the task, next try in " +
                  Seconds(options_.max_wait) + ")");
        break;
    }
    kicked_ = true;
  }
  wake_.notify_all();
}

void Reporter::Settle(std::map<uint64_t, Item>::iterator it, ReportOutcome outcome) {
  if (it->second.awaited) settled_[it->first] = outcome;
  items_.erase(it);
}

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
    if (asked_to_wait_ || resume_at_ <= std::chrono::steady_clock::now()) return;
    resume_at_ = {};
    kicked_ = true;
  }
  wake_.notify_all();
}

bool Reporter::HoldsResultFor(std::string_view task_id) const {
  std::lock_guard lock(mu_);
  return std::any_of(items_.begin(), items_.end(), [&](const auto& kv) {
    return IsResult(kv.second.entry.report) && kv.second.entry.report.task_id == task_id;
  });
}

size_t Reporter::Pending() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace ludra::runner
