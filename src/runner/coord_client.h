// The runner's one way to the coordinator: registration, claims, reports, accounting, files and
// the runner channel. It keeps nothing between calls and never retries or logs; every failure goes
// back to the caller with the wording below. Safe to share between threads without a lock.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http_client.h"
#include "records/diag.h"
#include "records/file.h"
#include "records/ledger.h"
#include "records/task.h"
#include "records/wire.h"
#include "records/worker.h"
#include "runner/config.h"

namespace ludra::runner {

// What the coordinator's runner channel offers.
using RunnerVersionInfo = records::RunnerVersionAnswer;

// How the coordinator answered a report: its status, its "Retry-After" ("" when absent) and the
// start of its text (a few KiB at most).
struct ReportAnswer {
  int status = 0;
  std::string retry_after;
  std::string text;
};

class Client {
 public:
  // Every request takes base followed by a path; an empty token sends no "Authorization".
  Client(std::string base, std::string token);
  // The same with another overall time-out per request.
  Client(std::string base, std::string token, std::chrono::milliseconds timeout);

  const std::string& base() const { return base_; }
  std::chrono::milliseconds timeout() const { return hc_.timeout(); }

  // POST /workers/register; the worker's id. instance names this runner process (RunnerInstance).
  [[nodiscard]] Result<std::string> RegisterWorker(std::stop_token stop, const std::string& name,
                                                   const StrList& capabilities,
                                                   const std::string& instance = "") const;
  // POST /endpoints with the endpoint's public fields (never its key or context size); its id.
  [[nodiscard]] Result<std::string> RegisterEndpoint(std::stop_token stop,
                                                     const std::string& machine,
                                                     const EndpointConfig& ep) const;
  [[nodiscard]] Status SetEndpointAvailable(std::stop_token stop, const std::string& id,
                                            bool available) const;
  [[nodiscard]] Status Heartbeat(std::stop_token stop, const std::string& worker_id,
                                 const std::string& status) const;
  [[nodiscard]] Status Complete(std::stop_token stop, const std::string& task_id,
                                const std::string& result) const;
  [[nodiscard]] Status Fail(std::stop_token stop, const std::string& task_id,
                            const std::string& reason) const;
  [[nodiscard]] Status AddLedger(std::stop_token stop, const records::LedgerEntry& entry) const;
  [[nodiscard]] Status AppendDiag(std::stop_token stop, const records::DiagEntry& entry) const;
  // One POST of a report's JSON body to path, whatever the answer's status: the caller judges it.
  // key, when not empty, names the report in an Idempotency-Key header. timeout, when set,
  // replaces the client's own for this call. Errors: "do POST PATH: ..."
  [[nodiscard]] Result<ReportAnswer> PostReport(
      std::stop_token stop, const std::string& path, std::string body, std::string_view key = {},
      std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;
  [[nodiscard]] Result<records::File> GetFileMeta(std::stop_token stop,
                                                  const std::string& file_id) const;

  // GET /next for the worker: the claimed task, or none when nothing is queued for it.
  [[nodiscard]] Result<std::optional<records::Task>> Next(std::stop_token stop,
                                                          const std::string& worker_id) const;
  // GET /tasks?status=claimed&worker=ID: the tasks the coordinator has the worker holding.
  // Errors: "list held tasks: ..." around the request's.
  [[nodiscard]] Result<std::vector<records::Task>> HeldTasks(std::stop_token stop,
                                                             const std::string& worker_id) const;

  // Streams a stored file's content into local_path, creating its folders.
  [[nodiscard]] Status DownloadFile(std::stop_token stop, const std::string& file_id,
                                    const std::string& local_path) const;
  // Hands a stored file's content to write piece by piece, as it arrives. Errors: those of write
  // unchanged, "download file %s: status %d", "download file %s: ...".
  [[nodiscard]] Status DownloadFileTo(std::stop_token stop, const std::string& file_id,
                                      const std::function<Status(std::string_view)>& write) const;
  // Stores content that source produces piece by piece (sent chunked); an error of source aborts
  // the upload, so nothing is stored, and comes back unchanged.
  [[nodiscard]] Result<records::File> UploadStream(std::stop_token stop, const std::string& task_id,
                                                   const std::string& name, const std::string& kind,
                                                   net::BodySource source) const;
  // Streams a local file into the coordinator's file store.
  [[nodiscard]] Result<records::File> UploadFile(std::stop_token stop, const std::string& task_id,
                                                 const std::string& name, const std::string& kind,
                                                 const std::string& local_path) const;
  [[nodiscard]] Result<records::File> UploadFileBytes(std::stop_token stop,
                                                      const std::string& task_id,
                                                      const std::string& name,
                                                      const std::string& kind,
                                                      std::string bytes) const;

  [[nodiscard]] Result<RunnerVersionInfo> RunnerVersion(std::stop_token stop) const;
  // Streams the offered executable into local_path (mode 0755); the answer's "X-Runner-Sha256"
  // header, "" when absent.
  [[nodiscard]] Result<std::string> DownloadRunnerBinary(std::stop_token stop,
                                                         const std::string& local_path) const;

 private:
  // One JSON exchange: body is sent as JSON when given, the answer decoded into out when given,
  // and any status but accepted is "METHOD PATH: unexpected status N".
  template <class In, class Out>
  Status DoJSON(std::stop_token stop, std::string_view method, const std::string& path,
                const In* body, Out* out, int accepted) const;
  net::ClientRequest NewRequest(std::stop_token stop, std::string_view method,
                                const std::string& path) const;
  Result<records::File> Upload(net::ClientRequest req, const std::string& task_id,
                               const std::string& name, const std::string& kind,
                               const bool* source_failed) const;

  std::string base_;
  std::string token_;
  net::HttpClient hc_;
};

}  // namespace ludra::runner
