/*
 * Percent-escapes and unescapes text, keeps query values per key, parses URLs, and finds or strips
 * the user-info part of an address. One escape routine and one unescape routine serve queries,
 * path segments and hosts; Where chooses which bytes stay plain and whether '+' means a blank.
 * parse splits off the fragment first, then parse_without_fragment takes the scheme, query,
 * authority and path in that order, unescaping host and path but keeping the query raw.
 * find_user_info works on the raw text without parsing it, and origin, without_user_info and
 * without_password build on it.
 */
#include "base/url.h"

#include <utility>

#include "base/fmt.h"

namespace ludra::url {

namespace {

// Where a byte is being escaped or checked; each place keeps a different set of bytes plain.
// Paths and fragments unescape like a segment: "+" stays "+".
enum class Where { query, segment, host };

bool should_escape(unsigned char c, Where where) {
  // Letters, digits and -_.~ stay plain in every place.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (c == '-' || c == '_' || c == '.' || c == '~') return false;
  std::string_view plain;
  switch (where) {
    case Where::query:
      return true;
    case Where::segment:
      plain = "$&+:=@";
      break;
    case Where::host:
      plain = "!$&'()*+,;=:[]<>\"";
      break;
  }
  // Beyond those, a segment keeps "$&+:=@" plain and a host keeps its delimiters, brackets, angle
  // brackets and quote; a query escapes everything else.
  return plain.find(static_cast<char>(c)) == std::string_view::npos;
}

std::string escape(std::string_view s, Where where) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (!should_escape(c, where)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && where == Where::query) {
      // Example: "a b/c" escapes to "a+b%2Fc" as a query and to "a%20b%2Fc" as a segment.
      out.push_back('+');
    } else {
      out.push_back('%');
      // Upper-case hex, high nibble first: 0xE9 becomes "%E9".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error escape_error(std::string_view s) {
  return Error::bad_input("invalid URL escape " + fmt::quote(s));
}

Result<std::string> unescape_in(std::string_view s, Where where) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    if (c == '%') {
      // A '%' needs two hex digits after it. The quoted text in the error is cut off at the end of
      // s, as in "%4".
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        return fail(escape_error(s.substr(i, 3)));
      }
      // In a host only non-ASCII bytes (and "%25") may be escaped.
      if (where == Where::host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        // A first hex digit below 8 means an ASCII byte: "%C3" passes, while "%2F" fails here.
        return fail(escape_error(s.substr(i, 3)));
      }
      out.push_back(static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2])));
      i += 3;
      continue;
    }
    // Raw ASCII bytes that a host would escape, such as a blank or '/', are refused outright.
    if (where == Where::host && c < 0x80 && should_escape(c, where)) {
      return fail(
          Error::bad_input("invalid character " + fmt::quote(s.substr(i, 1)) + " in host name"));
    }
    // Only a query reads '+' as a blank.
    out.push_back(c == '+' && where == Where::query ? ' ' : static_cast<char>(c));
    ++i;
  }
  return out;
}

}  // namespace

std::string query_escape(std::string_view s) { return escape(s, Where::query); }

std::string path_escape(std::string_view s) { return escape(s, Where::segment); }

std::string path_segment(std::string_view s) {
  // Escaped so that a segment of "." or ".." is not read as a dot segment of the path; path_escape
  // alone would leave both plain.
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  return path_escape(s);
}

bool is_web_address(std::string_view raw) {
  auto u = parse(raw);
  // A parse failure, any scheme other than these two, or an empty host gives false.
  return u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
}

Result<std::string> unescape(std::string_view s, Mode mode) {
  return unescape_in(s, mode == Mode::query ? Where::query : Where::segment);
}

std::string Values::get(std::string_view key) const {
  auto it = map_.find(key);
  // A key that is present with no values reads the same as a missing one; has tells the two apart.
  if (it == map_.end() || it->second.empty()) return "";
  return it->second.front();
}

bool Values::has(std::string_view key) const { return map_.find(key) != map_.end(); }

const std::vector<std::string>& Values::all(std::string_view key) const {
  // A static empty list, so that a reference can be returned for an absent key.
  static const std::vector<std::string> kNone;
  auto it = map_.find(key);
  return it == map_.end() ? kNone : it->second;
}

void Values::add(std::string key, std::string value) {
  map_[std::move(key)].push_back(std::move(value));
}

// set replaces every earlier value of the key; add appends after them.
void Values::set(std::string key, std::string value) { map_[std::move(key)] = {std::move(value)}; }

void Values::erase(std::string_view key) {
  auto it = map_.find(key);
  if (it != map_.end()) map_.erase(it);
}

Values parse_query(std::string_view query) {
  Values values;
  while (!query.empty()) {
    std::string_view pair = query;
    size_t amp = query.find('&');
    if (amp == std::string_view::npos) {
      query = {};
    } else {
      pair = query.substr(0, amp);
      query.remove_prefix(amp + 1);
    }
    // Empty pairs, as in "a=1&&b=2", and any pair holding ';' are dropped whole.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first '=' splits: "a=b=c" gives key "a" and value "b=c", and "a" alone gives the
    // value "".
    std::string_view raw_key = pair;
    std::string_view raw_value;
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      raw_key = pair.substr(0, eq);
      raw_value = pair.substr(eq + 1);
    }
    auto key = unescape(raw_key, Mode::query);
    // A pair whose key or value holds a bad escape is skipped without an error.
    if (!key) continue;
    auto value = unescape(raw_value, Mode::query);
    if (!value) continue;
    values.add(std::move(*key), std::move(*value));
  }
  return values;
}

std::string encode_query(const Values& values) {
  std::string out;
  // Pairs come out in the order values.map() iterates, each value of a key as its own key=value; a
  // key with no values writes nothing.
  for (const auto& [key, list] : values.map()) {
    const std::string k = query_escape(key);
    for (const std::string& v : list) {
      if (!out.empty()) out.push_back('&');
      out += k;
      out.push_back('=');
      out += query_escape(v);
    }
  }
  return out;
}

namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Splits "scheme:rest". No scheme when a byte that cannot be in one comes before the first ":".
Result<std::pair<std::string, std::string_view>> split_scheme(std::string_view raw) {
  // A scheme is a letter followed by letters, digits, '+', '-' or '.'. A digit or sign first, or
  // any other byte such as '/', means there is no scheme, so "a/b:c" is read as a path.
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (is_letter(c)) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail(Error::bad_input("missing protocol scheme"));
      std::string scheme(raw.substr(0, i));
      for (char& ch : scheme) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
      return std::pair{std::move(scheme), raw.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string(), raw};
}

bool valid_optional_port(std::string_view port) {
  // Either empty, or ':' followed by digits only; a lone ":" counts as a valid empty port.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Error bad_port(std::string_view colon_port) {
  return Error::bad_input("invalid port " + fmt::quote(colon_port) + " after host");
}

Result<std::string> parse_host(std::string_view host) {
  // A bracketed host may hold colons inside the brackets; only what follows the last ']' is
  // checked as a port.
  if (host.starts_with("[")) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return fail(Error::bad_input("missing ']' in host"));
    if (!valid_optional_port(host.substr(close + 1))) return fail(bad_port(host.substr(close + 1)));
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!valid_optional_port(host.substr(colon))) return fail(bad_port(host.substr(colon)));
  }
  // The host is unescaped under host rules only after its port has passed the check.
  return unescape_in(host, Where::host);
}

bool valid_user_info(std::string_view s) {
  static constexpr std::string_view kExtra = "-._:~!$&'()*+,;=%@";
  for (char c : s) {
    // '%' is allowed but nothing is unescaped, so user_info keeps the text as written.
    if (!is_letter(c) && !(c >= '0' && c <= '9') && kExtra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Everything of a URL but its fragment.
Status parse_without_fragment(std::string_view raw, Url& u) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) {
      return fail(Error::bad_input("net/url: invalid control character in URL"));
    }
  }
  // The bare asterisk request target parses to that path alone.
  if (raw == "*") {
    u.path = "*";
    return ok();
  }
  auto split = split_scheme(raw);
  if (!split) return fail(split.error());
  u.scheme = std::move(split->first);
  std::string_view rest = split->second;

  // A lone trailing '?' is dropped without setting raw_query. Otherwise everything after the first
  // '?' is the query, kept escaped.
  if (rest.ends_with("?") && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with("/")) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);  // "mailto:x" and the like: no authority, no path
      return ok();
    }
    // A colon in the first segment of a relative reference would read as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      // Example: "1a:b" finds no scheme, because a digit comes first, and fails here.
      return fail(Error::bad_input("first path segment in URL cannot contain colon"));
    }
  }

  // A schemeless "///x" is a path, not an empty authority.
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    // The split is at the last '@', so an '@' inside the user info stays there: "u@v@h" gives the
    // user info "u@v" and the host "h".
    size_t at = authority.rfind('@');
    auto host = parse_host(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return fail(host.error());
    u.host = std::move(*host);
    if (at != std::string_view::npos) {
      u.user_info = std::string(authority.substr(0, at));
      if (!valid_user_info(u.user_info)) {
        return fail(Error::bad_input("net/url: invalid userinfo"));
      }
    }
  }
  // The path is unescaped as a segment, so "+" stays "+" and "%2F" becomes "/".
  auto path = unescape_in(rest, Where::segment);
  if (!path) return fail(path.error());
  u.path = std::move(*path);
  return ok();
}

Error parse_error(std::string_view raw, const Error& cause) {
  return Error::bad_input("parse " + fmt::quote(raw) + ": " + cause.message);
}

}  // namespace

Result<Url> parse(std::string_view raw) {
  Url u;
  std::string_view fragment;
  std::string_view rest = raw;
  // The first '#' ends the URL proper, so neither the query nor the path can hold one.
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    rest = raw.substr(0, hash);
    fragment = raw.substr(hash + 1);
  }
  // Errors are wrapped as parse "<text>": <cause>. The main part quotes the text without its
  // fragment; a bad fragment quotes the whole raw text.
  if (auto st = parse_without_fragment(rest, u); !st) return fail(parse_error(rest, st.error()));
  auto frag = unescape_in(fragment, Where::segment);
  if (!frag) return fail(parse_error(raw, frag.error()));
  u.fragment = std::move(*frag);
  return u;
}

namespace {

std::pair<std::string_view, std::string_view> split_host_port(std::string_view host) {
  std::string_view port;
  size_t colon = host.rfind(':');
  // A port is split off only when the last ':' is followed by digits alone: "[::1]:80" gives "::1"
  // and "80", and "[::1]" gives "::1" and "".
  if (colon != std::string_view::npos && valid_optional_port(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  return {host, port};
}

}  // namespace

std::string Url::hostname() const { return std::string(split_host_port(host).first); }

std::string Url::port() const { return std::string(split_host_port(host).second); }

std::string origin(std::string_view raw) {
  // User info is removed before parsing, so the origin carries no credentials; the host keeps its
  // port.
  auto u = parse(without_user_info(raw));
  if (!u || u->scheme.empty() || u->host.empty()) return "";
  return u->scheme + "://" + u->host;
}

namespace {

bool valid_scheme(std::string_view s) {
  if (s.empty() || !is_letter(s.front())) return false;
  for (char c : s) {
    if (!is_letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Whether s could be "host" or "host:port" as written in an address.
bool plausible_host(std::string_view s) {
  static constexpr std::string_view kExtra = "-._~%!$&'()*+,;=:[]";
  if (s.empty()) return false;
  // Bytes from 0x80 up are accepted, so hosts written in other scripts pass.
  for (char c : s) {
    if (!is_letter(c) && !(c >= '0' && c <= '9') && kExtra.find(c) == std::string_view::npos &&
        static_cast<unsigned char>(c) < 0x80) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Returns the byte offset just past "://" and the offset of the chosen '@'.
std::optional<UserInfoSpan> find_user_info(std::string_view raw) {
  size_t sep = raw.find("://");
  if (sep == std::string_view::npos || !valid_scheme(raw.substr(0, sep))) return std::nullopt;
  size_t start = sep + 3;
  size_t at = raw.size();
  while (at > start) {
    at = raw.rfind('@', at - 1);
    if (at == std::string_view::npos || at < start) return std::nullopt;
    std::string_view host = raw.substr(at + 1);
    host = host.substr(0, host.find_first_of("/?#@"));
    std::string_view user = raw.substr(start, at - start);
    user = user.substr(0, user.find(':'));
    if (plausible_host(host) && user.find_first_of("/?#") == std::string_view::npos) {
      return UserInfoSpan{start, at};
    }
  }
  return std::nullopt;
}

std::string without_user_info(std::string_view raw) {
  auto span = find_user_info(raw);
  if (!span) return std::string(raw);
  return std::string(raw.substr(0, span->start)) + std::string(raw.substr(span->at + 1));
}

std::string without_password(std::string_view raw) {
  auto span = find_user_info(raw);
  if (!span) return std::string(raw);
  std::string_view info = raw.substr(span->start, span->at - span->start);
  size_t colon = info.find(':');
  if (colon == std::string_view::npos) return std::string(raw);
  return std::string(raw.substr(0, span->start + colon)) + std::string(raw.substr(span->at));
}

}  // namespace ludra::url
