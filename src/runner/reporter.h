// Delivers a runner's reports to the coordinator and keeps each until the coordinator has it.
//
// Every report is written to the spool before its first try; reports made together (a result and
// its ledger entry) are all written before the first of them is tried. A coordinator that cannot
// be reached or answers 429, 408, 401 or 5xx holds every report back: they are tried again after
// a growing, jittered wait (or the wait its "Retry-After" asks for), for as long as it takes. A
// report is dropped, and logged, on an answer that says its task is no longer this worker's (404,
// 403, 409, 410); a ledger entry still goes when its task's completion was dropped, since the
// model call it accounts for was made and paid whoever holds the task now. A body the
// coordinator cannot take (413 too large, 400 malformed) is final: trying it again cannot help, so
// a completion is replaced by a failure of its task that gives the reason, and any other report
// is dropped. Any other 4xx is kept and tried again at the longest wait, kMaxHolds times in all,
// then refused the same way. Reports of one task go out in the order they were made; a report
// that waits keeps the later ones of its task behind it, and only those.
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
  refuse,     // the coordinator cannot take this body: trying it again cannot help
};
ReportVerdict JudgeReportStatus(int status);

// The wait a "Retry-After" value asks for (seconds, or an HTTP date against now_unix); none when
// the value is absent or unreadable. A date in the past asks for no wait.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, int64_t now_unix);

// refused: the coordinator could not take the report; its task was failed in its place.
enum class ReportOutcome { delivered, kept, dropped, refused };

// How often a report the coordinator holds back with a 4xx of no other meaning is tried.
inline constexpr int kMaxHolds = 10;

struct ReporterOptions {
  std::chrono::milliseconds first_wait{1000};  // after the first failed try
  std::chrono::milliseconds max_wait{60000};   // the longest wait between tries
};

class Reporter {
 public:
  // spool_dir "" keeps reports in memory only; shared_dir is the folder runners of an earlier build
  // shared, whose reports Open takes over.
  Reporter(const Client& client, std::string spool_dir, ReporterOptions options = {},
           std::string shared_dir = "");

  const std::string& spool_dir() const { return spool_.dir(); }

  // Takes up the reports an earlier run left in the spool; they are sent before any new one.
  [[nodiscard]] Status Open();

  // Spools the report, then tries at once to deliver it (and any report due before it). A stop
  // already requested still allows one short try; a stop during the try leaves the report spooled.
  ReportOutcome Send(std::stop_token stop, SpooledReport report);
  // The same for reports that belong together, in sending order: every one is spooled (the last
  // first) before the first is tried, so that no kill leaves the first delivered without the
  // others. The outcome is the first one's.
  ReportOutcome Send(std::stop_token stop, std::vector<SpooledReport> reports);

  // Delivers every report that is due, in order, until one must wait.
  void Pump(std::stop_token stop);

  // Delivers reports as they come due until stop; the spool keeps what is left.
  void Loop(std::stop_token stop);

  // The coordinator has just answered another request: reports held back because it could not be
  // reached go now rather than at the end of their wait. A wait its "Retry-After" asked for holds.
  void CoordinatorAnswered();

  // Whether a completion or failure of the task is still waiting to be delivered.
  bool HoldsResultFor(std::string_view task_id) const;
  // The tasks whose completion or failure is still waiting to be delivered.
  std::set<std::string, std::less<>> TasksWithResults() const;
  // Reports not yet delivered.
  size_t Pending() const;

  // Writes the reports that could not be spooled when they were made; when none waits after a
  // failed write, whether a file can be written now. ok: everything to deliver is on disk.
  [[nodiscard]] Status KeepUnkept();
  // Logs each report, with its body, that is not on disk: a stop loses it.
  void LogUnkept() const;

 private:
  struct Item {
    SpoolEntry entry;
    SteadyTime due{};
    int tries = 0;
    int holds = 0;          // answers that held it back
    bool awaited = false;   // a Send waits for its outcome
    bool replaced = false;  // a refused completion, now the failure of its task
  };
  struct Attempt {
    ReportVerdict verdict = ReportVerdict::retry;
    std::string error;  // why it was not delivered
    std::optional<std::chrono::seconds> retry_after;
    int status = 0;
    std::string answer = {};  // the first line of the coordinator's answer
  };

  // The first report that may go now, or none. Called with mu_ held.
  std::optional<SpoolEntry> NextDue(SteadyTime now) const;
  // When the loop has something to do next; none when nothing waits. Called with mu_ held.
  std::optional<SteadyTime> NextWake() const;
  Attempt Deliver(std::stop_token stop, const SpoolEntry& entry,
                  std::optional<std::chrono::milliseconds> timeout) const;
  void Apply(const SpoolEntry& entry, const Attempt& attempt);
  // A report the coordinator will never take: a completion becomes the failure of its task, any
  // other is dropped. Called with mu_ held.
  void Refuse(std::map<uint64_t, Item>::iterator it, const Attempt& attempt);
  // Writes the entry; a failure is logged and leaves it in memory until KeepUnkept. Called with
  // mu_ held.
  void Keep(SpoolEntry& entry);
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
  SteadyTime resume_at_{};      // nothing goes before this: the coordinator is away or busy
  bool asked_to_wait_ = false;  // resume_at_ is what a "Retry-After" asked for
  int failures_ = 0;            // tries in a row that found it so
  bool spool_failed_ = false;   // a write failed and none has succeeded since
  std::minstd_rand jitter_;
};

}  // namespace ludra::runner
