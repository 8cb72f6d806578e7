// The HTTP client every program uses for its outgoing calls: one wrapper over libcurl with an
// overall time-out per call, cancellation through a stop token, streamed bodies both ways, the
// system trust store, http and https only, and no redirects followed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/headers.h"

struct sockaddr;

namespace ludra::net {

// What every program does once in main, before any thread starts: libcurl's global
// initialisation (which is not safe to run beside other threads).
void global_init();

// Ignores SIGPIPE for the whole process, as a program with threads needs: libcurl told not to use
// signals (Sigpipe::ignored_by_program) does not mask it. Called from main, before any thread
// starts, by every program but the client, which keeps the default so that a closed output pipe
// ends it quietly.
void ignore_sigpipe();

// "ludra/<version line>", the User-Agent every client sends unless told otherwise.
std::string default_user_agent();

struct ClientResponse;

// Produces the next piece of a streamed request body into buf (at most max bytes); 0 ends the
// body. An error aborts the call, which then fails with that error.
using BodySource = std::function<Result<size_t>(char* buf, size_t max)>;

// Receives the answer's body piece by piece; head holds the status and headers already. An error
// aborts the call, which then fails with that error.
using BodySink = std::function<Status(const ClientResponse& head, std::string_view chunk)>;

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // The body; with body_source set, the body is streamed from it instead.
  std::string body;
  BodySource body_source;
  // Length of the streamed body when known (sent as Content-Length); -1 sends it chunked.
  int64_t body_size = -1;
  // Overrides the client's time-out for this call; zero means none.
  std::optional<std::chrono::milliseconds> timeout;
  std::stop_token stop;
  // When set, the answer's body goes here instead of into ClientResponse::body.
  BodySink body_sink;
  // When set, called each time body_sink has had all of the body that libcurl read at one
  // readiness of the connection (a few reads at most, each bringing many of body_sink's pieces,
  // a chunk each), so that a sink that gathers what it is given can pass it on as it came. An
  // error aborts the call as body_sink's does.
  std::function<Status()> body_read;
  // CallLoop only: when set and true, the transfer pauses before the next piece (back-pressure
  // from a slow receiver) until the call's resume().
  std::function<bool()> body_hold;
  // How much of the answer is read at a time (each piece body_sink gets is at most this); zero
  // keeps libcurl's 16 KiB. A long answer is read in fewer, larger steps with more.
  size_t receive_buffer = 0;
  // The most of the answer's body this call will take; past it the call fails (Errc::upstream,
  // "answer larger than N bytes") without reading more. Zero takes any size: only for answers
  // streamed somewhere other than memory (downloads to disk, relays).
  size_t max_answer_bytes = 0;
  // Ends the call once this much of the answer's body is in memory, answering the status with the
  // body cut there and the rest left unread; zero reads it whole. Not for body_sink.
  size_t read_at_most = 0;
  // Ends the call as soon as a 2xx head is in, answering it without its body: for callers whom a
  // success tells nothing more, so that a slow or endless body cannot turn it into a failure.
  bool success_at_head = false;
  // When set, each connection this call opens goes only to a peer address it allows; others are
  // refused before connecting. The address judged is the one connected to, whatever a name
  // resolved to when it was judged before. Connections kept from earlier calls are reused as
  // they are: calls with different rules use different clients.
  std::function<bool(const sockaddr* peer)> allow_peer;

  // Adds "Authorization: Bearer <token>", but only for a non-empty token.
  void bearer(std::string_view token);
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

// What keeps a write to a connection the peer has closed from ending the process with SIGPIPE.
enum class Sigpipe {
  // The program ignores SIGPIPE for good (ignore_sigpipe), and libcurl is kept off signals
  // altogether, as a program with threads needs.
  ignored_by_program,
  // libcurl ignores SIGPIPE only while it runs and restores the program's disposition before it
  // returns, so a program that keeps the default still dies of a closed output pipe like any Unix
  // tool. The disposition is process-wide: only for programs that call out from a single thread.
  ignored_inside_curl,
};

class HttpClient {
 public:
  using Request = ClientRequest;
  using Response = ClientResponse;

  // timeout spans each whole exchange, body included; zero means none.
  explicit HttpClient(std::chrono::milliseconds timeout = std::chrono::milliseconds(0),
                      std::string user_agent = default_user_agent(),
                      Sigpipe sigpipe = Sigpipe::ignored_by_program);
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  // Makes one call. Any status is an answer (a 3xx too: redirects are not followed); failing to
  // get one is an Errc::upstream error such as `Get "http://host/path": connection refused`,
  // naming the address without its query. Safe to call from many threads at once.
  [[nodiscard]] Result<ClientResponse> send(const ClientRequest& request) const;

  std::chrono::milliseconds timeout() const { return timeout_; }

  // How many handles (each with its kept connections) wait for the next call at most; one
  // returned beyond that is closed.
  static constexpr size_t kMaxIdleHandles = 64;
  // How many wait now.
  size_t idle_handles() const;
  const std::string& user_agent() const { return user_agent_; }

 private:
  struct Pool;
  std::chrono::milliseconds timeout_;
  std::string user_agent_;
  Sigpipe sigpipe_;
  std::unique_ptr<Pool> pool_;  // reused curl handles, so connections stay open between calls
};

// The URL as error texts show it: without user info, query or fragment.
std::string redact_url(std::string_view url);

}  // namespace ludra::net
