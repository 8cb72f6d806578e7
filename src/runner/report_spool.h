// The folder where a runner keeps every report for the coordinator (completions, failures, ledger
// and diagnostic entries) until the coordinator has it: one file per report, written whole
// before the report is first sent, so that a report survives a coordinator that does not take it
// and a restart of the runner itself. The folder is one runner process's alone: it holds a lock
// on it for as long as it lives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"

namespace ludra::runner {

// The kinds of report, as their files name them.
inline constexpr std::string_view kReportComplete = "complete";
inline constexpr std::string_view kReportFail = "fail";
inline constexpr std::string_view kReportLedger = "ledger";
inline constexpr std::string_view kReportDiag = "diag";

// One report as its file holds it.
struct SpooledReport {
  std::string kind;     // one of the kinds above
  std::string task_id;  // the task it is about; "" for a diagnostic entry without one
  std::string body;     // the JSON body as it is sent
  std::string what;     // how the log names it ("report completion for T")
  // A ledger entry's own name, drawn when it is first kept and the same on every try, so that the
  // coordinator writes it once however often it is sent. Other reports, and files from before,
  // have none.
  std::string key = {};

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("kind", &SpooledReport::kind), json::field("taskId", &SpooledReport::task_id),
        json::field("body", &SpooledReport::body), json::field("what", &SpooledReport::what),
        json::field("key", &SpooledReport::key)};
  }
};

// A spooled report and its place: reports are sent in the order of seq, which is this run's own
// (files are known by their names, whatever number a name carries).
struct SpoolEntry {
  uint64_t seq = 0;
  std::string file;  // the file's name in the folder; "" while it is not written
  SpooledReport report;
};

// The folder and its files. Not thread-safe: the reporter serialises its calls.
class ReportSpool {
 public:
  // dir "" keeps reports in memory only. shared_dir, when given, is the folder runners of an
  // earlier build shared: what it holds is taken over at Open.
  explicit ReportSpool(std::string dir, std::string shared_dir = "")
      : dir_(std::move(dir)), shared_dir_(std::move(shared_dir)) {}

  const std::string& dir() const { return dir_; }

  // Creates the folder (0700), locks it for this process (a conflict when another holds it:
  // "report spool DIR is in use: held by pid N") and reads the reports an earlier run left, in
  // order, then those of the shared folder (when no other runner is taking them over at the same
  // time). Files cut short by a crash before their rename are removed; a file that cannot be read
  // is logged and removed.
  [[nodiscard]] Result<std::vector<SpoolEntry>> Open();

  // The next entry for report, in order after every other, with a key drawn for a ledger entry
  // that has none; not yet on disk.
  SpoolEntry Add(SpooledReport report);
  // Writes the entry as a new file (0600; a temporary file synced and renamed, then the folder
  // synced) and names it in the entry. Without a folder nothing is written.
  [[nodiscard]] Status Persist(SpoolEntry& entry);

  // Removes the entry's file once the coordinator has the report (or refused it for good).
  void Remove(const SpoolEntry& entry);

  // Whether a file can be written in the folder now (one is written and removed).
  [[nodiscard]] Status Probe();

 private:
  // Reads one report file; a file that cannot be read is logged and removed.
  std::optional<SpooledReport> ReadReport(const std::string& file);
  // Moves the reports of the shared folder into this one, after every report of its own.
  void TakeOverShared(std::vector<SpoolEntry>& entries);

  std::string dir_;
  std::string shared_dir_;
  Fd lock_;  // held while the spool is open
  uint64_t next_seq_ = 1;
};

}  // namespace ludra::runner
