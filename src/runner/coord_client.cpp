/*
 * Implements the runner's HTTP client for the coordinator. JSON calls go through DoJSON, which
 * joins base_ and a path, refuses control characters, sends through net::exchange_json with the
 * token, accepts exactly one status and decodes the answer. Streaming calls build a request with
 * NewRequest and hand it to hc_.send with a body sink or source. DownloadTarget and FileOut put a
 * download on disk only after a 200 status is seen. Each streaming call keeps a flag that its own
 * sink or source sets, so a local failure comes back in its own words instead of being wrapped as
 * a transfer error.
 */
#include "runner/coord_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "base/url.h"
#include "net/json_exchange.h"
#include "records/wire.h"

namespace ludra::runner {

namespace {

// The overall per-request time-out that the two-argument constructor passes on.
constexpr std::chrono::seconds kTimeout{60};

// Each id is passed through url::path_escape before it is joined into a path, as in "/tasks/" +
// Seg(id) + "/complete".
std::string Seg(std::string_view id) { return url::path_escape(id); }

// A file being written, named in its errors.
class FileOut {
 public:
  // O_TRUNC makes an existing file restart empty, and mode applies only when the file is created.
  // fd_ and path_ change only on success, so a failed Open leaves the object closed.
  Status Open(const std::string& path, mode_t mode) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd.valid()) return fail(fs::os_failure("open", path, errno));
    fd_ = std::move(fd);
    path_ = path;
    return {};
  }
  bool IsOpen() const { return fd_.valid(); }
  // write may take fewer bytes than offered, so the loop drops what was written and tries again
  // until data is empty. A call interrupted by a signal (EINTR) is retried, and every other error
  // names path_.
  Status Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(fs::os_failure("write", path_, errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  Status Close() {
    // fd_.close reports an errno value, where 0 means success.
    if (int err = fd_.close(); err != 0) return fail(fs::os_failure("close", path_, err));
    return {};
  }

 private:
  Fd fd_;
  std::string path_;
};

// Where the streamed answer of a download goes: the file is created only once the status is
// known to be 200, and failures keep the wording the caller chose.
struct DownloadTarget {
  std::string path;
  mode_t mode;
  std::string create_prefix;  // "" keeps the error unchanged
  // Wraps write and close errors the way create_prefix wraps open errors; an empty prefix leaves
  // them unchanged.
  std::string copy_prefix;
  FileOut out;
  bool failed = false;  // the failure came from here, not from the transfer

  // Opens the target file and puts create_prefix in front of an open error unless the prefix is
  // empty.
  Status Create() {
    auto st = out.Open(path, mode);
    if (!st && !create_prefix.empty()) return fail(wrap(create_prefix, st.error()));
    return st;
  }
  // The lambda captures this, so the target must stay where it is and outlive the request. Chunks
  // of an answer that is not 200 are dropped without error, which leaves the caller to judge the
  // status. The first 200 chunk creates the file. failed records the outcome of the latest chunk.
  net::BodySink Sink() {
    return [this](const net::ClientResponse& head, std::string_view chunk) -> Status {
      if (head.status != 200) return {};
      Status st;
      if (!out.IsOpen()) st = Create();
      if (st) {
        st = out.Write(chunk);
        if (!st && !copy_prefix.empty()) st = fail(wrap(copy_prefix, st.error()));
      }
      failed = !st;
      return st;
    };
  }
  // Completes a 200 answer: an empty body still leaves an (empty) file behind.
  Status Finish() {
    if (!out.IsOpen()) {
      if (auto st = Create(); !st) return st;
    }
    // Close errors get copy_prefix, like write errors, because both concern copying the body.
    auto st = out.Close();
    if (!st && !copy_prefix.empty()) return fail(wrap(copy_prefix, st.error()));
    return st;
  }
};

// Only bytes below 0x20 and DEL (0x7f) count; bytes of 0x80 and above pass, so UTF-8 text is not
// refused. For example, "a\tb" is refused and "a-b" is not.
bool HasControlChar(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Refuses an address with a control character, as "new <request>: parse ...".
Status CheckURL(std::string_view request, const std::string& url) {
  if (!HasControlChar(url)) return {};
  return fail(Errc::bad_input, "new " + std::string(request) + ": parse " + fmt::quote(url) +
                                   ": net/url: invalid control character in URL");
}

}  // namespace

Client::Client(std::string base, std::string token) : Client(base, token, kTimeout) {}

// The time-out lives only in hc_, which applies it to every request that has no time-out of its
// own.
Client::Client(std::string base, std::string token, std::chrono::milliseconds timeout)
    : base_(std::move(base)), token_(std::move(token)), hc_(timeout) {}

// The URL is not checked here; callers that need the control-character check call CheckURL on
// req.url themselves.
net::ClientRequest Client::NewRequest(std::stop_token stop, std::string_view method,
                                      const std::string& path) const {
  net::ClientRequest req;
  req.method = std::string(method);
  req.url = base_ + path;
  req.stop = std::move(stop);
  req.bearer(token_);
  return req;
}

// The body is turned into JSON before the URL is checked, so a serialization error is reported
// first. what reads like "POST /diag" and starts every status and decode error.
template <class In, class Out>
Status Client::DoJSON(std::stop_token stop, std::string_view method, const std::string& path,
                      const In* body, Out* out, int accepted) const {
  std::optional<std::string> body_json;
  if (body != nullptr) {
    auto text = net::json_body(*body);
    if (!text) return fail(text.error());
    body_json = std::move(*text);
  }
  const std::string what = std::string(method) + " " + path;
  std::string url = base_ + path;
  if (auto st = CheckURL("request " + what, url); !st) return st;
  auto reply = net::exchange_json(
      hc_, {method, std::move(url), token_, std::move(stop), std::move(body_json)});
  if (!reply) return fail(wrap("do " + what, reply.error()));
  // The status must match exactly. For example, a 200 where 204 is expected fails as "POST /diag:
  // unexpected status 200".
  if (reply->status != accepted) {
    std::string why = what + ": unexpected status " + std::to_string(reply->status);
    // A conflict says what stands in the way (a name another running runner holds).
    if (reply->status == 409) {
      // At most the first 300 bytes of the body are kept, trimmed and made visible; a shorter body
      // is kept whole.
      why += ": " + fmt::visible(text::trim_space(std::string_view(reply->body).substr(0, 300)));
    }
    return fail(Errc::upstream, why);
  }
  if (out != nullptr) {
    if (auto st = reply->decode(*out); !st) {
      return fail(wrap("decode " + what + " response", st.error()));
    }
  }
  return {};
}

namespace {

// The type of an absent body or answer.
struct None {
  static constexpr auto json_fields() { return std::tuple{}; }
};
constexpr const None* kNoBody = nullptr;
constexpr None* kNoAnswer = nullptr;

}  // namespace

Result<std::string> Client::RegisterWorker(std::stop_token stop, const std::string& name,
                                           const StrList& capabilities,
                                           const std::string& instance) const {
  // The capabilities go out as a list even when there are none.
  records::RegisterBody body{name, records::StrList::Empty(), {}, instance};
  // Copies the caller's list into the records list that was started empty.
  body.capabilities.assign(capabilities.begin(), capabilities.end());
  records::IdAnswer answer;
  auto st = DoJSON(std::move(stop), "POST", "/workers/register", &body, &answer, 200);
  if (!st) return fail(wrap("register worker", st.error()));
  return answer.id;
}

Result<std::string> Client::RegisterEndpoint(std::stop_token stop, const std::string& machine,
                                             const EndpointConfig& ep) const {
  records::Endpoint rec;
  rec.provider = ep.provider;
  rec.address = ep.base_url;
  rec.model = ep.model;
  rec.cost_in_per_mtok = ep.cost_in_per_mtok;
  rec.cost_out_per_mtok = ep.cost_out_per_mtok;
  rec.capability_tier = ep.tier;
  // The endpoint is registered as available from the start.
  rec.context = 0;  // the context size stays on the machine
  rec.machine = machine;
  rec.available = true;
  records::IdAnswer answer;
  auto st = DoJSON(std::move(stop), "POST", "/endpoints", &rec, &answer, 200);
  if (!st) return fail(wrap("register endpoint", st.error()));
  return answer.id;
}

Status Client::SetEndpointAvailable(std::stop_token stop, const std::string& id,
                                    bool available) const {
  const records::AvailabilityBody body{available};
  auto st = DoJSON(std::move(stop), "POST", "/endpoints/" + Seg(id) + "/available", &body,
                   kNoAnswer, 204);
  if (!st) return fail(wrap("set endpoint available", st.error()));
  return {};
}

Status Client::Heartbeat(std::stop_token stop, const std::string& worker_id,
                         const std::string& status) const {
  const records::HeartbeatBody body{status};
  // Errors come back unwrapped, so they begin "POST /workers/ID/heartbeat" rather than with a word
  // naming the call.
  return DoJSON(std::move(stop), "POST", "/workers/" + Seg(worker_id) + "/heartbeat", &body,
                kNoAnswer, 204);
}

Status Client::Complete(std::stop_token stop, const std::string& task_id,
                        const std::string& result) const {
  // Only the result text is filled; the second field keeps its default.
  const records::CompleteBody body{result, {}};
  return DoJSON(std::move(stop), "POST", "/tasks/" + Seg(task_id) + "/complete", &body, kNoAnswer,
                204);
}

Status Client::Fail(std::stop_token stop, const std::string& task_id,
                    const std::string& reason) const {
  const records::FailBody body{reason, {}};
  return DoJSON(std::move(stop), "POST", "/tasks/" + Seg(task_id) + "/fail", &body, kNoAnswer, 204);
}

Status Client::AddLedger(std::stop_token stop, const records::LedgerEntry& entry) const {
  return DoJSON(std::move(stop), "POST", "/ledger", &entry, kNoAnswer, 204);
}

Status Client::AppendDiag(std::stop_token stop, const records::DiagEntry& entry) const {
  return DoJSON(std::move(stop), "POST", "/diag", &entry, kNoAnswer, 204);
}

// Only failures to send or receive are errors. Any status, 500 included, comes back in
// ReportAnswer for the caller to judge.
Result<ReportAnswer> Client::PostReport(std::stop_token stop, const std::string& path,
                                        std::string body, std::string_view key,
                                        std::optional<std::chrono::milliseconds> timeout) const {
  net::ClientRequest req = NewRequest(std::move(stop), "POST", path);
  // Unlike the downloads, this call refuses control characters before sending.
  if (auto st = CheckURL("request POST " + path, req.url); !st) return fail(st.error());
  req.headers.set("Content-Type", "application/json");
  // The key is sent in double quotes: key abc becomes the header value "abc" with its quotes.
  if (!key.empty()) req.headers.set(records::kIdempotencyKeyHeader, "\"" + std::string(key) + "\"");
  req.body = std::move(body);
  req.timeout = timeout;
  // Only the status and the head count; the answer's text is never read whole.
  req.read_at_most = 4096;
  auto resp = hc_.send(req);
  if (!resp) return fail(wrap("do POST " + path, resp.error()));
  return ReportAnswer{resp->status, resp->headers.get("Retry-After"), std::move(resp->body)};
}

Result<records::File> Client::GetFileMeta(std::stop_token stop, const std::string& file_id) const {
  records::File file;
  // Errors come back unwrapped, so they begin "GET /files/ID/meta".
  auto st = DoJSON(std::move(stop), "GET", "/files/" + Seg(file_id) + "/meta", kNoBody, &file, 200);
  if (!st) return fail(st.error());
  return file;
}

Result<std::vector<records::Task>> Client::HeldTasks(std::stop_token stop,
                                                     const std::string& worker_id) const {
  std::vector<records::Task> tasks;
  // The status filter is fixed to the claimed state, and the worker id is query-escaped.
  auto st = DoJSON(std::move(stop), "GET",
                   "/tasks?status=" + std::string(records::kTaskClaimed) +
                       "&worker=" + url::query_escape(worker_id),
                   kNoBody, &tasks, 200);
  if (!st) return fail(wrap("list held tasks", st.error()));
  return tasks;
}

// 204 means nothing is queued and yields an empty optional. 200 is decoded into a task. Any other
// status is an error, without the body text that DoJSON adds on 409.
Result<std::optional<records::Task>> Client::Next(std::stop_token stop,
                                                  const std::string& worker_id) const {
  std::string url = base_ + "/next?worker=" + url::query_escape(worker_id);
  if (auto st = CheckURL("next request", url); !st) return fail(st.error());
  auto reply = net::exchange_json(hc_, {"GET", std::move(url), token_, std::move(stop), {}});
  if (!reply) return fail(wrap("do next", reply.error()));
  if (reply->status == 204) return std::optional<records::Task>();
  if (reply->status != 200) {
    return fail(Errc::upstream, "next: unexpected status " + std::to_string(reply->status));
  }
  records::Task task;
  if (auto st = reply->decode(task); !st) return fail(wrap("decode next task", st.error()));
  return std::optional<records::Task>(std::move(task));
}

Status Client::DownloadFile(std::stop_token stop, const std::string& file_id,
                            const std::string& local_path) const {
  net::ClientRequest req = NewRequest(std::move(stop), "GET", "/files/" + Seg(file_id));
  // The file is created with mode 0666 before the umask. The empty prefixes let OS errors about
  // the file pass unchanged.
  DownloadTarget target{local_path, 0666, "", "", {}};
  bool made_dirs = false;
  net::BodySink to_file = target.Sink();
  // Folders are made on the first 200 chunk, before DownloadTarget creates the file, and made_dirs
  // stops this from repeating on later chunks.
  req.body_sink = [&](const net::ClientResponse& head, std::string_view chunk) -> Status {
    if (head.status == 200 && !made_dirs) {
      // A folder failure sets target.failed, so the transport error that follows it is returned
      // unwrapped.
      if (auto st = fs::make_dirs(path::dir(local_path), 0755); !st) {
        target.failed = true;
        return st;
      }
      made_dirs = true;
    }
    return to_file(head, chunk);
  };
  auto resp = hc_.send(req);
  if (!resp) {
    // A failure of our own (folder, file, copy) keeps its own words.
    if (target.failed) return fail(resp.error());
    return fail(wrap("download file " + file_id, resp.error()));
  }
  if (resp->status != 200) {
    return fail(Errc::upstream,
                "download file " + file_id + ": status " + std::to_string(resp->status));
  }
  // An empty 200 body delivers no chunk, so the folders are made here and Finish then creates an
  // empty file.
  if (!made_dirs) {
    if (auto st = fs::make_dirs(path::dir(local_path), 0755); !st) return st;
  }
  return target.Finish();
}

Result<records::File> Client::Upload(net::ClientRequest req, const std::string& task_id,
                                     const std::string& name, const std::string& kind,
                                     const bool* source_failed) const {
  // The keys in this order, each present even when its value is empty.
  req.url = base_ + "/files?kind=" + url::query_escape(kind) + "&name=" + url::query_escape(name) +
            "&task=" + url::query_escape(task_id);
  req.headers.set("Content-Type", "application/octet-stream");
  auto resp = hc_.send(req);
  if (!resp) {
    // A null source_failed means the body was in memory, so every transport error is wrapped as
    // "upload file: ...".
    if (source_failed != nullptr && *source_failed) return fail(resp.error());
    return fail(wrap("upload file", resp.error()));
  }
  if (resp->status != 200) {
    return fail(Errc::upstream, "upload file: status " + std::to_string(resp->status));
  }
  records::File file;
  // A decode error comes back without the "upload file" wording.
  if (auto st = json::decode(resp->body, file); !st) return fail(st.error());
  return file;
}

Result<records::File> Client::UploadFile(std::stop_token stop, const std::string& task_id,
                                         const std::string& name, const std::string& kind,
                                         const std::string& local_path) const {
  // file owns the descriptor until this function returns, which is after Upload has finished
  // sending, so the raw fd captured below stays open for the whole transfer.
  Fd file(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return fail(fs::os_failure("open", local_path, errno));
  const int fd = file.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(fs::os_failure("stat", local_path, errno));
  // A directory can be opened read-only, so it is refused here before any request goes out.
  if (S_ISDIR(st.st_mode)) return fail(Errc::bad_input, "read " + local_path + ": is a directory");

  net::ClientRequest req = NewRequest(std::move(stop), "POST", "/files");
  // Only a regular file has a known length. A pipe or device gets -1, the unknown-length form that
  // the header describes as sent chunked.
  req.body_size = S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : -1;
  bool read_failed = false;
  req.body_source = [fd, &local_path, &read_failed](char* buf, size_t max) -> Result<size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buf, max);
      // A read of 0 bytes means end of file and ends the body. EINTR is retried, and any other
      // error sets read_failed.
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) {
        read_failed = true;
        return fail(fs::os_failure("read", local_path, errno));
      }
    }
  };
  return Upload(std::move(req), task_id, name, kind, &read_failed);
}

Status Client::DownloadFileTo(std::stop_token stop, const std::string& file_id,
                              const std::function<Status(std::string_view)>& write) const {
  net::ClientRequest req = NewRequest(std::move(stop), "GET", "/files/" + Seg(file_id));
  bool write_failed = false;
  // Pieces of an answer that is not 200 are not passed to write, so write sees only the stored
  // content. No folder or file work is done here.
  req.body_sink = [&](const net::ClientResponse& head, std::string_view chunk) -> Status {
    if (head.status != 200) return {};
    Status st = write(chunk);
    if (!st) write_failed = true;
    return st;
  };
  auto resp = hc_.send(req);
  if (!resp) {
    if (write_failed) return fail(resp.error());
    return fail(wrap("download file " + file_id, resp.error()));
  }
  if (resp->status != 200) {
    return fail(Errc::upstream,
                "download file " + file_id + ": status " + std::to_string(resp->status));
  }
  return {};
}

Result<records::File> Client::UploadStream(std::stop_token stop, const std::string& task_id,
                                           const std::string& name, const std::string& kind,
                                           net::BodySource source) const {
  net::ClientRequest req = NewRequest(std::move(stop), "POST", "/files");
  req.body_size = -1;
  bool source_failed = false;
  // source and source_failed are captured by reference; both live in this frame until Upload
  // returns.
  req.body_source = [&source, &source_failed](char* buf, size_t max) -> Result<size_t> {
    auto n = source(buf, max);
    if (!n) source_failed = true;
    return n;
  };
  return Upload(std::move(req), task_id, name, kind, &source_failed);
}

Result<records::File> Client::UploadFileBytes(std::stop_token stop, const std::string& task_id,
                                              const std::string& name, const std::string& kind,
                                              std::string bytes) const {
  net::ClientRequest req = NewRequest(std::move(stop), "POST", "/files");
  req.body = std::move(bytes);
  // The body is already in memory, so no failure flag is passed.
  return Upload(std::move(req), task_id, name, kind, nullptr);
}

Result<RunnerVersionInfo> Client::RunnerVersion(std::stop_token stop) const {
  std::string url = base_ + "/runner/version";
  // Works like Next, but accepts only 200 and has no empty case.
  if (auto st = CheckURL("runner version request", url); !st) return fail(st.error());
  auto reply = net::exchange_json(hc_, {"GET", std::move(url), token_, std::move(stop), {}});
  if (!reply) return fail(wrap("do runner version", reply.error()));
  if (reply->status != 200) {
    return fail(Errc::upstream,
                "runner version: unexpected status " + std::to_string(reply->status));
  }
  records::RunnerVersionAnswer answer;
  if (auto st = reply->decode(answer); !st) {
    return fail(wrap("decode runner version response", st.error()));
  }
  return answer;
}

Result<std::string> Client::DownloadRunnerBinary(std::stop_token stop,
                                                 const std::string& local_path) const {
  net::ClientRequest req = NewRequest(std::move(stop), "GET", "/runner/binary");
  if (auto st = CheckURL("runner binary request", req.url); !st) return fail(st.error());
  // Unlike DownloadFile, no folders are made, so the parent directory must exist or creating the
  // file fails. The prefixes wrap create and write errors.
  DownloadTarget target{
      local_path, 0755, "create runner binary file", "copy runner binary body", {}};
  req.body_sink = target.Sink();
  auto resp = hc_.send(req);
  if (!resp) {
    if (target.failed) return fail(resp.error());
    return fail(wrap("do runner binary", resp.error()));
  }
  if (resp->status != 200) {
    return fail(Errc::upstream,
                "download runner binary: unexpected status " + std::to_string(resp->status));
  }
  // Creates an empty executable when the 200 body was empty, then closes it.
  if (auto st = target.Finish(); !st) return fail(st.error());
  // The header is only passed back; nothing here compares it with the written file.
  return resp->headers.get("X-Runner-Sha256");
}

}  // namespace ludra::runner
