// A hash for maps keyed by std::string that are looked up by std::string_view without making a
// string: std::unordered_map<std::string, V, TextHash, std::equal_to<>>.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace ludra {

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace ludra
