// An HTTP request as handlers see it, on a socket or built in-process by a test.
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/url.h"
#include "net/account.h"
#include "net/headers.h"

namespace ludra::net {

// Where a request's body comes from (the connection, for requests read from a socket).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to max bytes of the body into buf; 0 at its end.
  [[nodiscard]] virtual Result<size_t> read(char* buf, size_t max) = 0;
  // The status the frame answers after read failed: 400 for a malformed body, 408 for one that
  // stopped arriving.
  virtual int failure_status() const { return 400; }
};

// A request's answer ended from outside it, from any thread (its right fell while it went on).
class AnswerEnd {
 public:
  virtual ~AnswerEnd() = default;
  // Gives the answer up with a reset, whatever it has come to: a handler still running finds the
  // connection's reads and writes failing; an answer handed over (a stream, a deferred answer, a
  // file being sent) is cut off. Nothing once the answer is over.
  virtual void end() = 0;
  // Whether the answer is over: it went out, was given up, or its connection is gone.
  virtual bool over() const = 0;
};

struct Cookie {
  std::string name;
  std::string value;
};

// Whether ip (an IPv6 address with or without brackets) is a loopback address: 127.0.0.0/8, ::1,
// or 127.x.x.x mapped into IPv6 as a dual-stack socket shows an IPv4 peer.
bool is_loopback(std::string_view ip);

// The name under which a client address draws on what clients share (rate buckets, the frame's
// shares): an IPv4 address as it is (an IPv4-mapped IPv6 one as its IPv4 form), an IPv6 address
// by its /64 ("2001:db8:1:2::/64"), since one host is given a whole /64 and picks any address in
// it. Anything that is no address is returned as it is.
std::string address_key(std::string_view ip);

class Request {
 public:
  Request() = default;
  // target is the request target as sent: the raw path and an optional "?query".
  Request(std::string method, std::string target);

  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  Request(Request&&) = default;
  Request& operator=(Request&&) = default;

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  // The path as sent, still escaped.
  const std::string& path() const { return path_; }
  // The text after "?", "" when there is none.
  const std::string& raw_query() const { return raw_query_; }
  // Query parameters: "+" reads as a blank; pairs with a malformed escape or a ";" are dropped.
  const url::Values& query_values() const { return query_; }
  // The first value of a query parameter, "" when absent.
  std::string query(std::string_view key) const { return query_.get(key); }

  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }

  // Cookies of the "Cookie" headers, in order; malformed ones are skipped.
  std::vector<Cookie> cookies() const;
  // The value of the first cookie with this name.
  std::optional<std::string> cookie(std::string_view name) const;

  const std::string& remote_ip() const { return remote_ip_; }
  // Whether the connection's peer is this machine's loopback address (is_loopback).
  bool from_loopback() const;
  int remote_port() const { return remote_port_; }
  // "ip:port", with an IPv6 address in brackets.
  std::string remote_addr() const;
  void set_remote(std::string ip, int port);

  // Values the layers in front of a handler attach (the principal, the tenant's store).
  std::map<std::string, std::any, std::less<>>& ctx() { return ctx_; }
  // The value under key when it holds a T, else null.
  template <class T>
  const T* ctx_value(std::string_view key) const {
    auto it = ctx_.find(key);
    return it == ctx_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

  // The request's cancellation: stopped once the client has gone (it closed or reset the
  // connection while the handler runs). Outgoing calls made for the request take it. A request
  // built in-process never stops unless a test gives it a token.
  std::stop_token stop_token();
  // The frame's call: where the token comes from, asked for on first use only, so that requests
  // whose handlers never call out cost nothing.
  void set_stop_source(std::function<std::stop_token()> source) {
    stop_source_ = std::move(source);
  }
  void set_stop_token_for_test(std::stop_token token) { stop_token_ = std::move(token); }

  // A charge of the request's party in the frame's account, for bytes a handler keeps that the
  // frame does not see (a page of rows read, a relayed body, an answer held whole). A request
  // built in-process charges an account of its own without bounds.
  Charge charge(Held kind) const;
  // The frame's call: who the request's bytes are counted under.
  void set_charge_source(std::function<Charge(Held)> source) { charge_source_ = std::move(source); }
  // What ends the request's answer from outside it; null for a request built in-process. Asked of
  // the frame on first use, like the stop token.
  std::shared_ptr<AnswerEnd> answer_end() const {
    return answer_end_source_ ? answer_end_source_() : nullptr;
  }
  // The frame's call.
  void set_answer_end_source(std::function<std::shared_ptr<AnswerEnd>()> source) {
    answer_end_source_ = std::move(source);
  }

  // The whole body, read on first use. A body longer than the cap fails with
  // "http: request body too large" (and the server then answers 413 in place of the handler).
  [[nodiscard]] Result<std::string_view> body();
  // Streams the body to sink piece by piece, without a size cap; for large uploads. An error of
  // the sink stops the reading and is returned.
  [[nodiscard]] Status read_body(const std::function<Status(std::string_view)>& sink);

  // Pull-style streaming without a size cap: up to max bytes of the body into buf, 0 at its end.
  // The body must not also be read by body() or read_body().
  [[nodiscard]] Result<size_t> read_some(char* buf, size_t max);

  // A body given as text, for requests built in-process.
  void set_body(std::string body);
  // The connection's body and the cap of body(); the frame's call.
  void set_body_reader(BodyReader* reader, size_t max_body_bytes);
  // The status the frame answers because reading the body failed (400 malformed, 408 stalled,
  // 413 too large), 0 when it did not.
  int body_failure() const { return body_failure_; }

 private:
  Status read_error(Error e);

  std::string method_;
  std::string target_;
  std::string path_;
  std::string raw_query_;
  url::Values query_;
  Headers headers_;
  std::string remote_ip_;
  int remote_port_ = 0;
  std::map<std::string, std::any, std::less<>> ctx_;
  std::function<std::stop_token()> stop_source_;
  std::optional<std::stop_token> stop_token_;
  std::function<Charge(Held)> charge_source_;
  std::function<std::shared_ptr<AnswerEnd>()> answer_end_source_;

  BodyReader* reader_ = nullptr;
  size_t max_body_bytes_ = 10 << 20;
  std::optional<std::string> body_;
  bool streamed_ = false;
  size_t body_offset_ = 0;  // how much of a text body read_some has handed out
  int body_failure_ = 0;
};

}  // namespace ludra::net
