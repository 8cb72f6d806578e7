/*
 * Matches a method and a raw request path against the patterns added to a Router. Add parses
 * "METHOD /path" into decoded literal and wildcard segments and refuses it if any earlier pattern
 * could take the same request. Only then does it thread the pattern into a tree whose nodes have
 * literal children by text and one shared wildcard child. Match decodes each raw segment,
 * redirects a path that is not already clean, then walks the tree literal-first with backtracking,
 * noting which segments wildcards took. On a miss it walks again for every method that fits the
 * path, choosing 405 over 404.
 */
#include "api/router.h"

#include <map>
#include <set>

#include "base/fmt.h"
#include "base/path.h"
#include "base/url.h"

namespace ludra::api {

namespace {

// One segment of a pattern: a literal (decoded; "" stands for the trailing slash of "{$}") or a
// single-segment wildcard with its name.
struct Segment {
  bool wildcard = false;
  std::string text;
};

// A wildcard name is letters, digits and "_", not led by a digit: "id" and "task_2" pass, "2x",
// "a-b" and "" fail.
bool IsName(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Only ASCII capitals pass, so "get" or "M-SEARCH" is refused as a method.
bool IsMethod(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

// The path a clean request would have sent: rooted, no empty, "." or ".." segments, and a trailing
// slash kept (so "/tasks/" is clean and simply matches nothing).
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string clean = path::clean(rooted);
  // The raw path's trailing slash is kept so "/tasks/" stays apart from "/tasks"; the root stays
  // "/" rather than becoming "//".
  if (rooted.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

// Escapes what may not stand in a Location header as it is. Existing escapes stay; a backslash is
// escaped too, since browsers read "/\host" as "//host" and would leave the site.
std::string LocationSafe(std::string_view s, bool query) {
  // Keeping "%" is what leaves existing escapes alone; "?" passes only in the query.
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@/%";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || kKeep.find(static_cast<char>(c)) != std::string_view::npos ||
        (query && c == '?')) {
      out.push_back(static_cast<char>(c));
    } else {
      // Each other byte becomes "%" and two capital hex digits, e.g. a space (0x20) gives "%20"
      // and a backslash (0x5C) "%5C".
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The raw path after its leading "/", split at every "/" ("/" gives one empty segment, "/a/" gives
// "a" and "").
std::vector<std::string_view> SplitRaw(std::string_view p) {
  std::vector<std::string_view> segs;
  // Only one leading slash is dropped, so "//a" gives "" and "a"; an empty input still yields one
  // empty segment.
  if (!p.empty() && p[0] == '/') p.remove_prefix(1);
  while (true) {
    size_t slash = p.find('/');
    segs.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return segs;
}

bool MethodsOverlap(std::string_view a, std::string_view b) {
  // GET and HEAD count as one, since Match answers a HEAD request with a GET pattern.
  return a == b || (a == "GET" && b == "HEAD") || (a == "HEAD" && b == "GET");
}

// Whether some clean path matches both segment lists. A wildcard never matches the empty trailing
// segment, so it does not overlap "{$}".
bool PathsOverlap(const std::vector<Segment>& x, const std::vector<Segment>& y) {
  // Each segment takes exactly one path segment, the empty trailing one of "{$}" included, so
  // lists of different lengths never meet.
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    const Segment& a = x[i];
    const Segment& b = y[i];
    if (a.wildcard && b.wildcard) continue;
    if (a.wildcard || b.wildcard) {
      // A wildcard meets any nonempty literal: "/a/{id}" overlaps "/a/b", but "/{x}" does not
      // overlap "/{$}".
      if ((a.wildcard ? b : a).text.empty()) return false;
      continue;
    }
    if (a.text != b.text) return false;
  }
  return true;
}

}  // namespace

namespace internal {

// names runs in the same order as the segment indexes a successful search captures, so Match zips
// the two.
struct RoutePattern {
  std::string text;  // as added
  std::string method;
  std::vector<Segment> segments;
  std::vector<std::string> names;  // wildcard names in path order
  size_t route = 0;
};

// Wildcard patterns under the same prefix share one wildcard child whatever their names, e.g.
// "/a/{id}" and "/a/{name}/b"; the names live on the patterns.
struct RouteNode {
  std::map<std::string, std::unique_ptr<RouteNode>, std::less<>> literals;
  std::unique_ptr<RouteNode> wildcard;
  std::vector<const RoutePattern*> leaves;  // patterns that end here, at most one per method
};

}  // namespace internal

namespace {

using internal::RouteNode;
using internal::RoutePattern;

// captured works as a stack, pushed on entering a wildcard and popped on backing out, so a hit
// leaves one index per wildcard in path order.
struct Search {
  const std::vector<std::string>& segs;
  std::vector<size_t> captured;  // indexes of the segments the wildcards took
};

}  // namespace

// First entry with the name wins. For params filled by Match a present value is never empty, since
// a wildcard does not take an empty segment.
std::string PathParams::Get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (k == name) return v;
  }
  return "";
}

void PathParams::Add(std::string name, std::string value) {
  items_.emplace_back(std::move(name), std::move(value));
}

Router::Router() : root_(std::make_unique<RouteNode>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

namespace {

// On failure segments and names may be left half filled; Add then drops the whole pattern.
[[nodiscard]] Status ParseSegments(std::string_view path, std::vector<Segment>& segments,
                                   std::vector<std::string>& names) {
  if (path.empty() || path[0] != '/') return fail(Errc::bad_input, "path must begin with \"/\"");
  std::vector<std::string_view> raw = SplitRaw(path);
  for (size_t i = 0; i < raw.size(); ++i) {
    std::string_view seg = raw[i];
    // "{$}" becomes an empty literal matching the empty last segment SplitRaw gives a trailing
    // slash: "/{$}" matches only "/", "/a/{$}" only "/a/".
    if (seg == "{$}") {
      if (i + 1 != raw.size()) return fail(Errc::bad_input, "{$} must end the pattern");
      segments.push_back({false, ""});
    } else if (seg.empty()) {
      return fail(Errc::bad_input, "empty segment (an exact trailing \"/\" is written \"/{$}\")");
    } else if (seg == "." || seg == "..") {
      return fail(Errc::bad_input, "\".\" and \"..\" segments never match a clean path");
    } else if (seg.front() == '{') {
      std::string_view name = seg.substr(1);
      // For "{id}" the name is "id}" and loses its "}" below; "{}" and "{a" fail here.
      if (name.empty() || name.back() != '}' || !IsName(name.substr(0, name.size() - 1))) {
        return fail(Errc::bad_input, "bad wildcard " + fmt::quote(seg));
      }
      name.remove_suffix(1);
      for (const auto& n : names) {
        if (n == name) return fail(Errc::bad_input, "duplicate wildcard " + fmt::quote(name));
      }
      names.emplace_back(name);
      segments.push_back({true, std::string(name)});
    } else if (seg.find_first_of("{}") != std::string_view::npos) {
      return fail(Errc::bad_input, "a wildcard must be a whole segment");
    } else {
      // Literals are decoded in the same mode Match uses on request segments, so both sides
      // compare decoded.
      Result<std::string> lit = url::unescape(seg, url::Mode::path);
      if (!lit) return fail(Errc::bad_input, lit.error().message);
      segments.push_back({false, std::move(*lit)});
    }
  }
  return ok();
}

}  // namespace

// The tree is touched only after the method, segment and overlap checks all pass, so a refused
// pattern leaves the router as it was.
Status Router::Add(std::string_view pattern, size_t route) {
  auto bad = [&](std::string_view why) {
    return fail(Errc::bad_input, "pattern " + fmt::quote(pattern) + ": " + std::string(why));
  };
  size_t blank = pattern.find(' ');
  if (blank == std::string_view::npos) return bad("want \"METHOD /path\"");
  auto p = std::make_unique<RoutePattern>();
  p->text = std::string(pattern);
  p->method = std::string(pattern.substr(0, blank));
  p->route = route;
  if (!IsMethod(p->method)) return bad("bad method " + fmt::quote(p->method));
  if (Status st = ParseSegments(pattern.substr(blank + 1), p->segments, p->names); !st) {
    return bad(st.error().message);
  }
  for (const auto& other : patterns_) {
    if (MethodsOverlap(p->method, other->method) && PathsOverlap(p->segments, other->segments)) {
      return bad("overlaps " + fmt::quote(other->text));
    }
  }
  RouteNode* n = root_.get();
  for (const Segment& seg : p->segments) {
    std::unique_ptr<RouteNode>* next;
    if (seg.wildcard) {
      next = &n->wildcard;
    } else {
      next = &n->literals[seg.text];
    }
    if (!*next) *next = std::make_unique<RouteNode>();
    n = next->get();
  }
  // The tree keeps a raw pointer; the unique_ptr in patterns_ keeps that address stable as the
  // vector grows.
  n->leaves.push_back(p.get());
  patterns_.push_back(std::move(p));
  return ok();
}

namespace {

// With "/a/b/x" and "/a/{id}/y", the path "/a/b/y" fails down the literal "b", then matches
// through the wildcard with "b" captured.
const RoutePattern* Find(const RouteNode* n, size_t i, std::string_view method, Search& s) {
  if (i == s.segs.size()) {
    for (const RoutePattern* p : n->leaves) {
      if (p->method == method) return p;
    }
    return nullptr;
  }
  const std::string& seg = s.segs[i];
  if (auto it = n->literals.find(seg); it != n->literals.end()) {
    if (const RoutePattern* p = Find(it->second.get(), i + 1, method, s)) return p;
  }
  // A wildcard never takes an empty segment, so "/tasks/{id}" does not match "/tasks/".
  if (n->wildcard && !seg.empty()) {
    s.captured.push_back(i);
    if (const RoutePattern* p = Find(n->wildcard.get(), i + 1, method, s)) return p;
    s.captured.pop_back();
  }
  return nullptr;
}

// Same walk as Find but with no method filter and no stop at the first hit, gathering the method
// of every pattern that fits.
void CollectMethods(const RouteNode* n, size_t i, const std::vector<std::string>& segs,
                    std::set<std::string_view>& methods) {
  if (i == segs.size()) {
    for (const RoutePattern* p : n->leaves) methods.insert(p->method);
    return;
  }
  if (auto it = n->literals.find(segs[i]); it != n->literals.end()) {
    CollectMethods(it->second.get(), i + 1, segs, methods);
  }
  if (n->wildcard && !segs[i].empty()) CollectMethods(n->wildcard.get(), i + 1, segs, methods);
}

}  // namespace

// Decoding comes first, so a bad escape answers 400 even in a path that would be redirected; the
// clean check runs on the raw path.
RouteMatch Router::Match(std::string_view method, std::string_view raw_path,
                         std::string_view raw_query) const {
  RouteMatch m;
  std::vector<std::string> segs;
  // Splitting on raw slashes before decoding keeps "%2F" inside its segment's value.
  for (std::string_view raw : SplitRaw(raw_path)) {
    Result<std::string> seg = url::unescape(raw, url::Mode::path);
    if (!seg) {
      m.kind = RouteMatch::Kind::bad_request;
      return m;
    }
    segs.push_back(std::move(*seg));
  }
  // E.g. "/a/./b" redirects to "/a/b", and "/a/../b" to "/b".
  if (std::string clean = CleanPath(raw_path); clean != raw_path) {
    m.kind = RouteMatch::Kind::redirect;
    m.location = LocationSafe(clean, false);
    if (!raw_query.empty()) m.location += "?" + LocationSafe(raw_query, true);
    return m;
  }

  Search s{segs, {}};
  const RoutePattern* hit = Find(root_.get(), 0, method, s);
  if (!hit && method == "HEAD") {
    s.captured.clear();
    hit = Find(root_.get(), 0, "GET", s);
  }
  if (hit) {
    m.kind = RouteMatch::Kind::found;
    m.route = hit->route;
    m.pattern = hit->text;
    // captured[k] is the index of the segment the k-th wildcard took; the value stored is that
    // decoded segment.
    for (size_t k = 0; k < hit->names.size(); ++k) m.params.Add(hit->names[k], segs[s.captured[k]]);
    return m;
  }

  std::set<std::string_view> methods;
  CollectMethods(root_.get(), 0, segs, methods);
  if (methods.empty()) return m;  // not_found
  // GET patterns answer HEAD, so HEAD joins them; the set keeps the list sorted, e.g. "GET, HEAD,
  // POST".
  if (methods.contains("GET")) methods.insert("HEAD");
  m.kind = RouteMatch::Kind::method_not_allowed;
  for (std::string_view name : methods) {
    if (!m.allow.empty()) m.allow += ", ";
    m.allow += name;
  }
  return m;
}

}  // namespace ludra::api
