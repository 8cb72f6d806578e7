/*
 * Keeps header fields in one vector in the order they were added; each lookup scans all of them,
 * matching names by ASCII case folding, so "ETag" and "etag" are the same name.
 */
#include "net/headers.h"

#include <algorithm>

#include "base/text.h"

namespace ludra::net {

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::set(std::string_view name, std::string_view value) {
  // Removing first drops every earlier value and puts the new field at the end, not where the old
  // one stood.
  remove(name);
  add(name, value);
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return text::ascii_equal_fold(f.first, name); });
}

std::string Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (text::ascii_equal_fold(n, name)) return v;
  }
  // A field whose value is empty also gives "", so only has() tells the two apart.
  return "";
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (text::ascii_equal_fold(n, name)) out.push_back(v);
  }
  return out;
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return text::ascii_equal_fold(f.first, name); });
}

}  // namespace ludra::net
