// Password hashes: bcrypt at cost 10, written with the "$2a$" prefix.
//
// bcrypt reads at most 72 bytes of a password and stops at a NUL byte, so both would let two
// different passwords share one hash. Such passwords are refused rather than cut short.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ludra::password {

inline constexpr int kBcryptCost = 10;
inline constexpr size_t kMaxBytes = 72;

// A new "$2a$10$..." hash of password with a fresh random salt. A password over 72 bytes or
// holding a NUL byte is bad_input.
[[nodiscard]] Result<std::string> hash(std::string_view password);

// True when password matches a bcrypt hash with the prefix "$2a$", "$2b$" or "$2y$" (all three
// are read as the same, correct algorithm, as other bcrypt implementations write them). A malformed
// hash, or a password the hasher would refuse, never matches.
bool matches(std::string_view hash, std::string_view password);

}  // namespace ludra::password
