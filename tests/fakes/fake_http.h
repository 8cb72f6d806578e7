// A fake upstream HTTP server for tests: listens on 127.0.0.1 with a port of its own choosing,
// records every request it gets and answers from a script. Built on cpp-httplib, an HTTP
// implementation independent of ours.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ludra::fakes {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: escaped path and query
  std::string path;    // target without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int remote_port = 0;  // the client's side of the connection

  // The first value of a header ("" when absent), names compared without regard to case.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

// Sends one piece of a streamed answer; false once the client is gone.
using StreamWrite = std::function<bool(std::string_view piece)>;

struct ScriptedResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "text/plain";
  std::string body;
  // Waits this long before answering (cut short when the fake stops).
  std::chrono::milliseconds delay{0};
  // When set, the answer is chunked and its body comes from this call instead of body.
  std::function<void(const StreamWrite& write)> stream;
};

class FakeHttp {
 public:
  using Script = std::function<ScriptedResponse(const RecordedRequest&)>;

  FakeHttp();  // listening on 127.0.0.1 when constructed
  // Listening on another loopback address, for callers that refuse "127.0.0.1" in an address.
  explicit FakeHttp(std::string host);
  ~FakeHttp();
  FakeHttp(const FakeHttp&) = delete;
  FakeHttp& operator=(const FakeHttp&) = delete;

  int port() const;
  // "http://HOST:PORT" followed by target.
  std::string url(std::string_view target = "") const;

  // Answers requests with this method and path (the target without its query).
  void on(std::string method, std::string path, ScriptedResponse response);
  // Answers whatever no on() matched; without it such requests get 404.
  void otherwise(Script script);

  std::vector<RecordedRequest> requests() const;
  RecordedRequest last() const;  // an empty record when nothing came yet
  size_t count() const;

  // Waits for d; false as soon as the fake stops. For scripted streams that idle.
  bool sleep(std::chrono::milliseconds d) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ludra::fakes
