// The folder where a runner keeps every report for the coordinator (completions, failures, ledger
// and diagnostic entries) until the coordinator has it: one file per report, written whole
// before the report is first sent, so that a report survives a coordinator that does not take it
// and a restart of the runner itself.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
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

// A spooled report and its place: reports are sent in the order of seq.
struct SpoolEntry {
  uint64_t seq = 0;
  std::string file;  // the file's name in the folder; "" when it could not be written
  SpooledReport report;
};

// The folder and its files. Not thread-safe: the reporter serialises its calls.
class ReportSpool {
 public:
  // dir "" keeps reports in memory only.
  explicit ReportSpool(std::string dir) : dir_(std::move(dir)) {}

  const std::string& dir() const { return dir_; }

  // Creates the folder (0700) and reads the reports an earlier run left, in order. Files cut short
  // by a crash before their rename are removed; a file that cannot be read is logged and left.
  [[nodiscard]] Result<std::vector<SpoolEntry>> Open();

  // The next entry for report, in order after every other, with a key drawn for a ledger entry
  // that has none; not yet on disk.
  SpoolEntry Add(SpooledReport report);
  // Writes the entry as a new file (0600; a temporary file synced and renamed, then the folder
  // synced) and names it in the entry. Without a folder nothing is written.
  [[nodiscard]] Status Persist(SpoolEntry& entry);

  // Removes the entry's file once the coordinator has the report (or refused it for good).
  void Remove(const SpoolEntry& entry);

 private:
  std::string dir_;
  uint64_t next_seq_ = 1;
};

}  // namespace ludra::runner
