// Lexical path handling with slash separators, matching the path rules the system's texts assume:
// cleaning never touches the file system and, unlike std::filesystem::lexically_normal, turns ""
// into "." and drops a trailing slash.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ludra::path {

// The shortest equivalent path: repeated slashes folded, "." elements removed, ".." elements
// removed together with the element before them, ".." at the start of a rooted path removed,
// trailing slash dropped. "" gives ".", "a//b/../c/" gives "a/c", "/.." gives "/".
std::string clean(std::string_view p);

// The non-empty elements joined with "/" and cleaned; "" when every element is empty.
std::string join(std::initializer_list<std::string_view> elems);
inline std::string join(std::string_view a, std::string_view b) { return join({a, b}); }

// The last element, trailing slashes ignored: "" gives ".", "///" gives "/".
std::string base(std::string_view p);

// Everything but the last element, cleaned: "a/b" gives "a", "b" gives ".", "/b" gives "/".
std::string dir(std::string_view p);

// The extension of the last element from its last dot ("a/b.tar.gz" gives ".gz"), else "".
std::string ext(std::string_view p);

bool is_abs(std::string_view p);

// A relative path that names target when joined to base, both taken lexically after cleaning.
// Fails with "Rel: can't make TARGET relative to BASE" when one is rooted and the other is not, or
// when base would need a ".." element to be undone.
[[nodiscard]] Result<std::string> rel(std::string_view base, std::string_view target);

// True when p is root itself or lies below it: the relative path from root to p exists and is
// neither ".." nor starts with "../". So "/root/..foo" is inside "/root" and "/rootx" is not.
bool within(std::string_view root, std::string_view p);

// Whether test holds for an element of p (the parts between "/"), empty ones included.
template <class Test>
bool any_element(std::string_view p, Test test) {
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    if (test(p.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

// Whether an element of p is a hidden name: one that begins with "." and is neither "." nor "..".
// "a/.git/b" and ".env" have one; "a/../b", "./a" and "a/b." do not.
bool has_hidden_element(std::string_view p);

// Whether an element of p is "..", as p is written (not cleaned): "a/../b" has one.
bool has_parent_element(std::string_view p);

}  // namespace ludra::path
