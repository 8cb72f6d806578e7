// URL escaping, query strings and a small URL parser, following the escaping rules of the HTTP
// peers the system talks to (space as "+" in queries, upper-case %XX, keys in ascending order).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ludra::url {

// Escapes s for a query key or value: only A-Z a-z 0-9 - _ . ~ stay, space becomes "+", every
// other byte %XX.
std::string query_escape(std::string_view s);

// Escapes s for one path segment: also $ & + : = @ stay, "/" becomes %2F, space %20.
std::string path_escape(std::string_view s);

// A value from outside as one segment of a request path: path_escape, and "." and ".." with their
// dots escaped too, since escaping leaves dots alone and a segment of dots would climb the path.
std::string path_segment(std::string_view s);

// Whether raw is a web address that may be kept and shown as a link: http or https with a host.
// Addresses from outside in any other scheme ("javascript:", "data:") would run where shown.
bool is_web_address(std::string_view raw);

enum class Mode { query, path };

// Undoes %XX escapes; in query mode "+" also becomes a space. A "%" not followed by two hex digits
// fails with `invalid URL escape "%zz"`.
[[nodiscard]] Result<std::string> unescape(std::string_view s, Mode mode);

// Query parameters: each key with all its values in the order given.
class Values {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value of key, "" when there is none.
  std::string get(std::string_view key) const;
  bool has(std::string_view key) const;
  // All values of key (empty when absent).
  const std::vector<std::string>& all(std::string_view key) const;
  void add(std::string key, std::string value);
  void set(std::string key, std::string value);
  void erase(std::string_view key);
  bool empty() const { return map_.empty(); }
  const Map& map() const { return map_; }

 private:
  Map map_;
};

// Parses "a=1&b=2&a=3". Empty pairs are skipped; a pair with a malformed escape or holding ";" is
// dropped; a pair without "=" has the value "".
Values parse_query(std::string_view query);

// "a=1&a=3&b=2": keys ascending, each key's values in order, both query-escaped.
std::string encode_query(const Values& values);

// The parts of an absolute or relative URL; enough to check a scheme and name the server in
// messages without its credentials, path or query.
struct Url {
  std::string scheme;     // lower case, "" when none
  std::string opaque;     // the rest after "scheme:" when it does not start with "/"
  std::string user_info;  // as written, before "@"; "" when absent
  std::string host;       // "host" or "host:port", an IPv6 address in brackets
  std::string path;       // unescaped
  std::string raw_query;  // as written, without "?"
  std::string fragment;   // unescaped, without "#"

  // host without the port and without IPv6 brackets.
  std::string hostname() const;
  // The digits after the host's last ":" ("" when none).
  std::string port() const;
};

// Parses raw. Errors read `parse "RAW": CAUSE`, e.g. `parse "http://a b": invalid character " " in
// host name`, `parse ":x": missing protocol scheme`.
[[nodiscard]] Result<Url> parse(std::string_view raw);

// "scheme://host" (with its port) of raw, "" when it has no scheme or host: where an address
// points, without the user information, path or query that may carry its secret.
std::string origin(std::string_view raw);

// Where the user information of "scheme://user:password@host..." lies: from `start` (after "//")
// to the "@" at `at`. It ends at the last "@" before the host, since a password may hold "/",
// "?", "#" or "@"; the user name holds none of "/?#". Ambiguous addresses read the longer way,
// so that no part of a password is ever taken for the host or path.
struct UserInfoSpan {
  size_t start = 0;
  size_t at = 0;
};
std::optional<UserInfoSpan> find_user_info(std::string_view raw);

// raw without its user information ("scheme://host..."); unchanged when it has none.
std::string without_user_info(std::string_view raw);

// raw with its user name but without its password ("scheme://user@host..."); unchanged when it
// has no password.
std::string without_password(std::string_view raw);

}  // namespace ludra::url
