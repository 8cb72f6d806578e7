// Delivers a runner's reports to the coordinator and keeps each until the coordinator has it.
//
// Every report is written to the spool before its first try. A coordinator that cannot be
// reached or answers 429, 408, 401 or 5xx holds every report back: they are tried again after a
// growing, jittered wait (or the wait its "Retry-After" asks for), for as long as it takes. A
// report is dropped, and logged, only on an answer that says its task is no longer this
// worker's (404, 403, 409, 410); a ledger entry whose task's completion was dropped goes with it.
// Any other 4xx is not taken as such a refusal: that report is kept and tried again at the
// longest wait. Reports of one task go out in the order they were made; a report that waits keeps
// the later ones of its task behind it, and only those.
//
// Threads: Send is called by the poll loop (and whatever handler it runs), Loop runs on a thread
// of its own; one delivery is made at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "runner/coord_client.h"
#include "runner/report_spool.h"

namespace ludra::runner {

// What an answer to a report means for it.
enum class ReportVerdict {
  delivered,  // 2xx: the coordinator has it
  retry,      // the coordinator is away or busy: everything waits, then is tried again
  hold,       // refused for a reason that is not the task's: kept, tried again at the longest wait
  drop,       // the task is no longer this worker's
};
ReportVerdict JudgeReportStatus(int status);

// The wait a "Retry-After" value asks for (seconds, or an HTTP date against now_unix); none when
// the value is absent or unreadable. A date in the past asks for no wait.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, int64_t now_unix);

enum class ReportOutcome { delivered, kept, dropped };

struct ReporterOptions {
  std::chrono::milliseconds first_wait{1000};  // after the first failed try
  std::chrono::milliseconds max_wait{60000};   // the longest wait between tries
};

class Reporter {
 public:
  // spool_dir "" keeps reports in memory only.
  Reporter(const Client& client, std::string spool_dir, ReporterOptions options = {});

  const std::string& spool_dir() const { return spool_.dir(); }

  // Takes up the reports an earlier run left in the spool; they are sent before any new one.
  [[nodiscard]] Status Open();

  // Spools the report, then tries at once to deliver it (and any report due before it). A stop
  // already requested still allows one short try; a stop during the try leaves the report spooled.
  ReportOutcome Send(std::stop_token stop, SpooledReport report);

  // Delivers every report that is due, in order, until one must wait.
  void Pump(std::stop_token stop);

  // Delivers reports as they come due until stop; the spool keeps what is left.
  void Loop(std::stop_token stop);

  // The coordinator has just answered another request: reports held back because it could not be
  // reached go now rather than at the end of their wait. A wait its "Retry-After" asked for holds.
  void CoordinatorAnswered();

  // Whether a completion or failure of the task is still waiting to be delivered.
  bool HoldsResultFor(std::string_view task_id) const;
  // Reports not yet delivered.
  size_t Pending() const;

 private:
  struct Item {
    SpoolEntry entry;
    SteadyTime due{};
    int tries = 0;
    bool awaited = false;  // a Send waits for its outcome
  };
  struct Attempt {
    ReportVerdict verdict = ReportVerdict::retry;
    std::string error;  // why it was not delivered
    std::optional<std::chrono::seconds> retry_after;
  };

  // The first report that may go now, or none. Ledger entries of dropped tasks are dropped on the
  // way. Called with mu_ held.
  std::optional<SpoolEntry> NextDue(SteadyTime now);
  // When the loop has something to do next; none when nothing waits. Called with mu_ held.
  std::optional<SteadyTime> NextWake() const;
  Attempt Deliver(std::stop_token stop, const SpoolEntry& entry,
                  std::optional<std::chrono::milliseconds> timeout) const;
  void Apply(const SpoolEntry& entry, const Attempt& attempt);
  void Settle(std::map<uint64_t, Item>::iterator it, ReportOutcome outcome);
  std::chrono::milliseconds Backoff();
  // Delivers due reports until `until` is settled (or, with 0, until none is due) or one waits.
  void PumpWith(std::stop_token stop, std::optional<std::chrono::milliseconds> timeout,
                uint64_t until);

  const Client& client_;
  const ReporterOptions options_;

  std::mutex send_mu_;  // one delivery at a time, so a task's reports keep their order

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable_any wake_;
  bool kicked_ = false;
  ReportSpool spool_;
  std::map<uint64_t, Item> items_;             // by seq: sending order
  std::map<uint64_t, ReportOutcome> settled_;  // outcomes a Send waits for
  std::set<std::string, std::less<>> dropped_tasks_;
  SteadyTime resume_at_{};      // nothing goes before this: the coordinator is away or busy
  bool asked_to_wait_ = false;  // resume_at_ is what a "Retry-After" asked for
  int failures_ = 0;            // tries in a row that found it so
  std::minstd_rand jitter_;
};

}  // namespace ludra::runner
