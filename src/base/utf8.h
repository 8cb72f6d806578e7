// UTF-8 decoding with the replacement rule the whole system uses: each byte that does not start a
// valid sequence decodes as U+FFFD of width one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ludra::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t cp;  // the code point, or kReplacement for an invalid byte
  int size;     // bytes consumed (1 for an invalid byte)
  bool valid;   // false when the byte(s) did not form a valid sequence
};

// Decodes the rune that starts at s[0]; s must not be empty.
Rune decode(std::string_view s);

// Appends the UTF-8 form of cp (surrogates and values above U+10FFFF become U+FFFD).
void append(std::string& out, char32_t cp);

bool valid(std::string_view s);

// Returns s with every invalid byte replaced by U+FFFD.
std::string to_valid(std::string_view s);

// Number of runes (an invalid byte counts as one).
size_t rune_count(std::string_view s);

}  // namespace ludra::utf8
