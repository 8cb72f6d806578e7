/*
 * Lexical path operations on slash-separated text that never touch the file system. clean does the
 * core work: join, dir and rel all pass their text through it, so their results share its forms,
 * such as "." for nothing and no trailing slash. within builds on rel, and the two element tests
 * build on any_element.
 */
#include "base/path.h"

#include <algorithm>

namespace ludra::path {

std::string clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // where the ".." elements that cannot be removed end in out
  // In a rooted path the leading slash counts as fixed, so a ".." there finds nothing above dotdot
  // and is dropped.
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot) out.pop_back();  // the slash before the removed element
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A separator goes in only after an element already written, never right after the root
      // slash.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    // Empty elements are skipped, so join({"", "b"}) gives "b" and not the rooted "/b".
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined += e;
    any = true;
  }
  if (!any) return "";
  return clean(joined);
}

std::string base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

std::string dir(std::string_view p) {
  size_t slash = p.rfind('/');
  // Keeping the slash in head lets "/b" clean to "/", while a path with no slash gives "" and so
  // ".".
  std::string_view head = slash == std::string_view::npos ? "" : p.substr(0, slash + 1);
  return clean(head);
}

std::string ext(std::string_view p) {
  // The scan stops at the first slash from the end, so a dot in a folder name is never taken:
  // "a.b/c" gives "".
  for (size_t i = p.size(); i > 0 && p[i - 1] != '/'; --i) {
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

bool is_abs(std::string_view p) { return !p.empty() && p[0] == '/'; }

namespace {

Error rel_error(std::string_view base, std::string_view target) {
  return Error::bad_input("Rel: can't make " + std::string(target) + " relative to " +
                          std::string(base));
}

}  // namespace

Result<std::string> rel(std::string_view base_path, std::string_view target_path) {
  std::string b = clean(base_path);
  std::string t = clean(target_path);
  if (b == t) return ".";
  // An empty base lets a relative target keep its first element: base "." and target "x" give "x".
  if (b == ".") b.clear();
  if (is_abs(b) != is_abs(t)) return fail(rel_error(base_path, target_path));

  // Advance both to the first element where they differ.
  const size_t bl = b.size();
  const size_t tl = t.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && b[bi] != '/') ++bi;
    while (ti < tl && t[ti] != '/') ++ti;
    if (std::string_view(t).substr(t0, ti - t0) != std::string_view(b).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // A differing ".." in base stands for a parent whose name cannot be climbed back into: base
  // "../a" with target "b" fails.
  if (std::string_view(b).substr(b0, bi - b0) == "..") {
    return fail(rel_error(base_path, target_path));
  }
  if (b0 == bl) return t.substr(t0);

  // Elements of base are left: climb out of each before descending into target.
  std::string out = "..";
  // For base "a/b/c" and target "a/x", the first differing elements leave "b/c" with one slash, so
  // the result is "../.." plus "/x", giving "../../x".
  size_t seps = std::count(b.begin() + static_cast<std::ptrdiff_t>(b0), b.end(), '/');
  for (size_t i = 0; i < seps; ++i) out += "/..";
  if (t0 != tl) {
    out.push_back('/');
    out += t.substr(t0);
  }
  return out;
}

bool within(std::string_view root, std::string_view p) {
  auto r = rel(root, p);
  // A failed rel, as for a rooted root and an unrooted p, counts as outside.
  if (!r) return false;
  return *r != ".." && !r->starts_with("../");
}

bool has_hidden_element(std::string_view p) {
  // The test excludes ".", "..", and any empty element, since the size must exceed one.
  return any_element(
      p, [](std::string_view e) { return e.size() > 1 && e.front() == '.' && e != ".."; });
}

bool has_parent_element(std::string_view p) {
  return any_element(p, [](std::string_view e) { return e == ".."; });
}

}  // namespace ludra::path
