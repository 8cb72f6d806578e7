// The client's exchanges: the generic JSON call, the streamed task list, the streamed upload and
// the two downloads.
#include "cli/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>

#include "base/errno_text.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/url.h"
#include "cli/client_wire.h"
#include "cli/task_list.h"

namespace ludra::cli {

namespace {

// The error kind a refusal carries, so callers can tell "no such thing" apart from the rest.
Errc CodeOfStatus(int status) {
  switch (status) {
    case 400:
      return Errc::bad_input;
    case 401:
      return Errc::unauthorized;
    case 403:
      return Errc::forbidden;
    case 404:
      return Errc::not_found;
    case 409:
      return Errc::conflict;
    case 503:
      return Errc::unavailable;
    default:
      return Errc::upstream;
  }
}

Error StatusError(std::string text, int status) {
  return Error{CodeOfStatus(status), std::move(text) + std::to_string(status)};
}

// How much of a streamed answer is read at a time: curl(1)'s own size, so that a long list takes
// as few steps as it does.
constexpr size_t kListReceiveBuffer = 100 * 1024;

// The most room made at once for an answer from the length it declares: the length is only the
// server's word, and beyond this the text grows as it really arrives.
constexpr int64_t kMostRoomUpFront = int64_t{64} << 20;

// The most of an answer the client reads: one record or a small answer, and a list (the board,
// the long lists). Past it the command fails with the client's "answer larger than N bytes";
// downloads, written to a file as they come, have none.
constexpr size_t kAnswerCap = size_t{16} << 20;
constexpr size_t kListAnswerCap = size_t{64} << 20;
// The board is decoded task by task as it arrives and kept aside on disk, not in memory, so its
// bound is what a board of a few hundred thousand tasks takes; only an answer read again whole
// (kept aside in memory) keeps to kListAnswerCap.
constexpr size_t kBoardAnswerCap = size_t{1} << 30;

std::string What(std::string_view method, std::string_view path) {
  return std::string(method) + " " + std::string(path);
}

}  // namespace

namespace wire {

std::string OptionalQuery(std::initializer_list<std::pair<std::string_view, std::string_view>> kv) {
  url::Values q;
  for (const auto& [key, value] : kv) {
    if (!value.empty()) q.set(std::string(key), std::string(value));
  }
  return q.empty() ? std::string() : "?" + url::encode_query(q);
}

std::string PositiveNumber(int64_t n) { return n > 0 ? std::to_string(n) : std::string(); }

std::string ProjectQuery(std::string_view project) {
  return "?project=" + url::query_escape(project);
}

}  // namespace wire

std::string PathSegment(std::string_view text) {
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  return url::path_escape(text);
}

// The program calls out from its one thread and keeps SIGPIPE's default disposition.
Client::Client(std::string base_url, std::string token, std::chrono::milliseconds timeout)
    : base_url_(std::move(base_url)),
      token_(std::move(token)),
      http_(timeout, net::default_user_agent(), net::Sigpipe::ignored_inside_curl) {}

Result<std::string> Client::Url(std::string_view path) const {
  std::string url = base_url_ + std::string(path);
  if (auto parsed = url::parse(url); !parsed) return fail(parsed.error());
  return url;
}

Result<net::ClientRequest> Client::NewRequest(std::stop_token stop, std::string_view method,
                                              std::string_view path) const {
  auto url = Url(path);
  if (!url) return fail(url.error());
  net::ClientRequest req;
  req.method = std::string(method);
  req.url = std::move(*url);
  req.stop = std::move(stop);
  req.bearer(token_);
  return req;
}

Status Client::Exchange(std::stop_token stop, std::string_view method, std::string_view path,
                        std::optional<std::string> body_json, const Decode& decode,
                        int want) const {
  const std::string what = What(method, path);
  auto url = Url(path);
  if (!url) return fail(wrap("new request " + what, url.error()));
  auto reply = net::exchange_json(
      http_, {method, std::move(*url), token_, std::move(stop), std::move(body_json), kAnswerCap});
  if (!reply) return fail(wrap("do " + what, reply.error()));
  // The coordinator's reason text is never shown: only the status.
  if (reply->status != want) return fail(StatusError(what + ": unexpected status ", reply->status));
  if (decode) {
    if (auto st = decode(*reply); !st) {
      return fail(wrap("decode " + what + " response", st.error()));
    }
  }
  return {};
}

Status Client::StreamExchange(std::stop_token stop, std::string_view method, std::string_view path,
                              const Pieces& pieces, int want) const {
  const std::string what = What(method, path);
  auto req = NewRequest(std::move(stop), method, path);
  if (!req) return fail(wrap("new request " + what, req.error()));
  req->receive_buffer = kListReceiveBuffer;
  req->max_answer_bytes = kListAnswerCap;
  int64_t length = -2;  // not looked up yet
  req->body_sink = [&](const net::ClientResponse& head, std::string_view chunk) -> Status {
    if (head.status != want) return {};  // a refusal's reason is not read
    if (length == -2) {
      const std::string said = head.headers.get("Content-Length");
      int64_t n = -1;
      if (auto [p, ec] = std::from_chars(said.data(), said.data() + said.size(), n);
          ec != std::errc() || p != said.data() + said.size()) {
        n = -1;
      }
      length = n <= kMostRoomUpFront ? n : -1;
    }
    pieces.feed(chunk, length);
    return {};
  };
  auto resp = http_.send(*req);
  if (!resp) return fail(wrap("do " + what, resp.error()));
  // The coordinator's reason text is never shown: only the status.
  if (resp->status != want) return fail(StatusError(what + ": unexpected status ", resp->status));
  if (auto st = pieces.finish(); !st) return fail(wrap("decode " + what + " response", st.error()));
  return {};
}

Status Client::ForEachTask(std::stop_token stop, std::string_view status, std::string_view project,
                           const std::function<void(records::Task&&)>& on_task,
                           const std::function<void()>& on_restart) const {
  const std::string path =
      "/tasks" + wire::OptionalQuery({{"project", project}, {"status", status}});
  const std::string what = What("GET", path);
  auto listing = [](Error e) { return fail(wrap("list tasks", std::move(e))); };
  auto req = NewRequest(std::move(stop), "GET", path);
  if (!req) return listing(wrap("new request " + what, req.error()));
  req->receive_buffer = kListReceiveBuffer;
  req->max_answer_bytes = kBoardAnswerCap;
  // The text is kept aside on disk, not in memory, for the rare answer the ordinary reader must
  // read again.
  // Written in large blocks (the answer comes in pieces of a few kilobytes); the buffer outlives
  // the file, whose close writes what is left in it.
  std::vector<char> spool_buffer(1 << 20);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> spool(std::tmpfile(), &std::fclose);
  if (!spool) return listing(Error::other("spool " + what + " response: " + errno_text(errno)));
  std::setvbuf(spool.get(), spool_buffer.data(), _IOFBF, spool_buffer.size());
  bool spool_failed = false;
  TaskListDecoder decoder(on_task);
  req->body_sink = [&](const net::ClientResponse& head, std::string_view chunk) -> Status {
    if (head.status != 200) return {};  // a refusal's reason is not read
    decoder.Feed(chunk);
    if (std::fwrite(chunk.data(), 1, chunk.size(), spool.get()) != chunk.size()) {
      spool_failed = true;
    }
    return {};
  };
  auto resp = http_.send(*req);
  if (!resp) return listing(wrap("do " + what, resp.error()));
  if (resp->status != 200) return listing(StatusError(what + ": unexpected status ", resp->status));
  if (decoder.Whole()) return {};

  if (std::ftell(spool.get()) > static_cast<long>(kListAnswerCap)) {
    return listing(Error::other("read " + what + ": answer larger than " +
                                std::to_string(kListAnswerCap) + " bytes"));
  }
  std::string text;
  std::rewind(spool.get());
  char buf[64 * 1024];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, spool.get())) > 0;) text.append(buf, n);
  if (spool_failed || std::ferror(spool.get())) {
    return listing(Error::other("spool " + what + " response: " + errno_text(errno)));
  }
  std::vector<records::Task> tasks;
  if (auto st = json::decode(text, tasks, json::kMaxListValues); !st) {
    return listing(wrap("decode " + what + " response", st.error()));
  }
  on_restart();
  for (records::Task& t : tasks) on_task(std::move(t));
  return {};
}

Result<net::ClientResponse> Client::Download(net::ClientRequest req, const Writer& write,
                                             bool& copy_failed) const {
  bool began = false;
  copy_failed = false;
  req.body_sink = [&](const net::ClientResponse& head, std::string_view chunk) -> Status {
    if (head.status != 200) return {};  // a refusal's reason is not read
    began = true;
    return write(chunk);
  };
  auto resp = http_.send(req);
  if (!resp && began) copy_failed = true;
  return resp;
}

Result<records::File> Client::UploadInlineFile(std::stop_token stop, std::string_view task,
                                               std::string_view name, std::string_view kind,
                                               const std::string& local_path,
                                               std::string_view src) const {
  Fd file(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return fail(fs::os_failure("open", local_path, errno));

  url::Values q;
  q.set("kind", std::string(kind));
  q.set("name", std::string(name));
  if (!src.empty()) q.set("src", std::string(src));
  q.set("task", std::string(task));
  auto req = NewRequest(std::move(stop), "POST", "/files?" + url::encode_query(q));
  if (!req) return fail(req.error());
  req->headers.set("Content-Type", "application/octet-stream");
  // A large file may take any time; only the caller's stop ends it.
  req->timeout = std::chrono::milliseconds(0);
  req->body_size = -1;  // streamed as it is read, no length declared in advance
  req->max_answer_bytes = kAnswerCap;
  const int fd = file.get();
  req->body_source = [fd, &local_path](char* buf, size_t max) -> Result<size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buf, max);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return fail(fs::os_failure("read", local_path, errno));
    }
  };
  auto resp = http_.send(*req);
  if (!resp) return fail(wrap("upload file", resp.error()));
  if (resp->status != 200) return fail(StatusError("upload file: status ", resp->status));
  records::File stored;
  if (auto st = json::decode(resp->body, stored); !st) return fail(st.error());
  return stored;
}

Result<std::string> Client::DownloadFile(std::stop_token stop, std::string_view id,
                                         const Writer& write) const {
  auto req = NewRequest(std::move(stop), "GET", "/files/" + PathSegment(id));
  if (!req) return fail(req.error());
  bool copy_failed = false;
  auto resp = Download(std::move(*req), write, copy_failed);
  if (!resp) {
    if (copy_failed) return fail(resp.error());
    return fail(wrap("download file", resp.error()));
  }
  if (resp->status != 200) return fail(StatusError("download file: status ", resp->status));
  return resp->headers.get("X-File-Name");
}

Result<std::string> Client::DownloadRunnerBinary(std::stop_token stop, const Writer& write) const {
  auto req = NewRequest(std::move(stop), "GET", "/runner/binary");
  if (!req) return fail(req.error());
  bool copy_failed = false;
  auto resp = Download(std::move(*req), write, copy_failed);
  if (!resp) {
    return fail(
        wrap(copy_failed ? "stream runner binary" : "download runner binary", resp.error()));
  }
  if (resp->status != 200) {
    return fail(StatusError("download runner binary: unexpected status ", resp->status));
  }
  return resp->headers.get("X-Runner-Sha256");
}

}  // namespace ludra::cli
