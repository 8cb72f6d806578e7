/*
 * Builds the handler-facing view of an HTTP request: the constructor splits the target into path
 * and query, `cookies()` parses the Cookie headers on demand, and free helpers classify and key
 * client addresses. The body has three readers that share `body_`, `reader_` and `streamed_`.
 * `body()` buffers everything up to a cap. `read_body` pushes chunks to a sink. `read_some` is
 * pulled by the caller. Once a reader has drained the connection, `body()` and `read_body` refuse,
 * since the bytes are gone. `set_body` and `set_body_reader` each clear the other's source.
 */
#include "net/request.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace ludra::net {

namespace {

// Size of the stack buffers used by `body()` and `read_body`.
constexpr size_t kReadChunk = 64 * 1024;

bool is_token_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) ==
         std::string_view::npos;
}

bool valid_cookie_name(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// Strips one pair of surrounding double quotes; false when a byte may not stand in a value.
bool parse_cookie_value(std::string_view& v) {
  // A lone `"` (size 1) is not stripped; it then fails the check below.
  if (v.size() > 1 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  for (unsigned char c : v) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == ';' || c == '\\') return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Request::Request(std::string method, std::string target)
    : method_(std::move(method)), target_(std::move(target)) {
  std::string_view t = target_;
  size_t q = t.find('?');
  path_ = std::string(t.substr(0, q));
  // The absolute form a proxy would send: "http://host/path?query".
  if (size_t scheme = path_.find("://"); scheme != std::string::npos && path_.front() != '/') {
    size_t slash = path_.find('/', scheme + 3);
    path_ = slash == std::string::npos ? "/" : path_.substr(slash);
  }
  // Without a "?" the raw query stays "".
  if (q != std::string_view::npos) raw_query_ = std::string(t.substr(q + 1));
  query_ = url::parse_query(raw_query_);
}

std::vector<Cookie> Request::cookies() const {
  std::vector<Cookie> out;
  for (const std::string& line : headers_.values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = trim_blanks(rest.substr(0, semi));
      // The last pair has no ";" after it, so it consumes the rest of the line.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view name = part.substr(0, eq);
      // A pair without "=" becomes a cookie with an empty value.
      std::string_view value = eq == std::string_view::npos ? "" : part.substr(eq + 1);
      if (!valid_cookie_name(name) || !parse_cookie_value(value)) continue;
      out.push_back({std::string(name), std::string(value)});
    }
  }
  return out;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  // Parses every Cookie header on each call; the first match wins, and its value is moved out of
  // the temporary vector.
  for (Cookie& c : cookies()) {
    if (c.name == name) return std::move(c.value);
  }
  return std::nullopt;
}

bool is_loopback(std::string_view ip) {
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  std::string text(ip);  // inet_pton wants a terminated string
  in_addr v4;
  // `s_addr` is in network order; after `ntohl` the top byte is the first octet.
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // In a v4-mapped address, byte 12 holds the IPv4 address's first octet.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::string address_key(std::string_view ip) {
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  std::string text(ip);  // inet_pton wants a terminated string
  in6_addr v6;
  // Text without ":" (IPv4 or not an address) is returned unchanged, skipping the IPv6 parse.
  if (text.find(':') == std::string::npos || inet_pton(AF_INET6, text.c_str(), &v6) != 1) {
    return text;
  }
  char out[INET6_ADDRSTRLEN];
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    return inet_ntop(AF_INET, &v6.s6_addr[12], out, sizeof out) ? std::string(out) : text;
  }
  // Zeroes the interface half, e.g. "2001:db8:1:2:aa::5" becomes "2001:db8:1:2::/64".
  std::fill(v6.s6_addr + 8, v6.s6_addr + 16, 0);
  if (!inet_ntop(AF_INET6, &v6, out, sizeof out)) return text;
  return std::string(out) + "/64";
}

bool Request::from_loopback() const { return is_loopback(remote_ip_); }

std::string Request::remote_addr() const {
  // A colon means IPv6, which is bracketed so the port stays separable, e.g. "[::1]:8080".
  if (remote_ip_.find(':') != std::string::npos) {
    return "[" + remote_ip_ + "]:" + std::to_string(remote_port_);
  }
  return remote_ip_ + ":" + std::to_string(remote_port_);
}

void Request::set_remote(std::string ip, int port) {
  remote_ip_ = std::move(ip);
  remote_port_ = port;
}

void Request::set_body(std::string body) {
  body_ = std::move(body);
  reader_ = nullptr;
  streamed_ = false;
}

void Request::set_body_reader(BodyReader* reader, size_t max_body_bytes) {
  reader_ = reader;
  max_body_bytes_ = max_body_bytes;
  body_.reset();
  streamed_ = false;
}

Status Request::read_error(Error e) {
  // Records the reader's own status (400, 408 or 413) so that `body_failure()` reports why the
  // read failed.
  body_failure_ = reader_->failure_status();
  return fail(std::move(e));
}

Charge Request::charge(Held kind) const {
  if (charge_source_) return charge_source_(kind);
  // Allocated once and never destroyed; shared by every request that has no charge source, with a
  // budget of 2^50 bytes.
  static auto* unbounded = new std::shared_ptr<Account>(
      std::make_shared<Account>(Account::Limits{.budget = size_t{1} << 50}));
  return (*unbounded)->charge(kind, ShareHolder{remote_ip_});
}

std::stop_token Request::stop_token() {
  // The source is asked only on the first call; the result is cached. With no source, a default
  // token is used, which never stops.
  if (!stop_token_) stop_token_ = stop_source_ ? stop_source_() : std::stop_token{};
  return *stop_token_;
}

Result<std::string_view> Request::body() {
  if (body_) return std::string_view(*body_);
  // Bytes already pulled by `read_some` or `read_body` cannot be gathered again.
  if (streamed_) return fail(Errc::other, "http: request body already read");
  if (reader_ == nullptr) {
    // No reader and no text: an empty body is cached, so later calls return it.
    body_.emplace();
    return std::string_view(*body_);
  }
  // Set before reading, so a failed read also leaves later calls refused.
  streamed_ = true;
  std::string text;
  char buf[kReadChunk];
  for (;;) {
    Result<size_t> n = reader_->read(buf, sizeof buf);
    if (!n) return fail(read_error(n.error()).error());
    if (*n == 0) break;
    // Checked before appending, e.g. with a 10 MiB cap and 10 MiB held, one more byte fails; 413
    // is set here because the reader did not fail.
    if (text.size() + *n > max_body_bytes_) {
      body_failure_ = 413;
      return fail(Errc::bad_input, "http: request body too large");
    }
    text.append(buf, *n);
  }
  body_ = std::move(text);
  return std::string_view(*body_);
}

Result<size_t> Request::read_some(char* buf, size_t max) {
  if (body_) {
    // Hands out the text from `body_offset_` onward; returns 0 once it is exhausted.
    size_t n = std::min(max, body_->size() - body_offset_);
    std::memcpy(buf, body_->data() + body_offset_, n);
    body_offset_ += n;
    return n;
  }
  streamed_ = true;
  // With no reader, or when `max` is 0, returns 0, which callers read as the end of the body.
  if (reader_ == nullptr || max == 0) return size_t{0};
  Result<size_t> n = reader_->read(buf, max);
  if (!n) return fail(read_error(n.error()).error());
  return *n;
}

Status Request::read_body(const std::function<Status(std::string_view)>& sink) {
  // A text body goes to the sink in one piece; an empty one never reaches the sink.
  if (body_) return body_->empty() ? ok() : sink(*body_);
  if (streamed_) return fail(Errc::other, "http: request body already read");
  streamed_ = true;
  if (reader_ == nullptr) return ok();
  char buf[kReadChunk];
  for (;;) {
    Result<size_t> n = reader_->read(buf, sizeof buf);
    if (!n) return read_error(n.error());
    if (*n == 0) return ok();
    // Chunks pass straight through with no size cap; the first failing sink status ends the read.
    if (Status st = sink(std::string_view(buf, *n)); !st) return st;
  }
}

}  // namespace ludra::net
