// Text helpers with the exact rules the system's messages and names follow: Unicode white space
// (not the C locale's), per-code-point lower-casing, and the number and yes-or-no parsers whose
// error texts callers pass on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ludra::text {

// Unicode White_Space: the ASCII blanks and line breaks, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_space(char32_t cp);

// s without leading and trailing white space.
std::string_view trim_space(std::string_view s);

// The words of s, split at runs of white space (none for a blank text).
std::vector<std::string> fields(std::string_view s);

// Every run of white space made one blank, and both ends trimmed.
std::string collapse_space(std::string_view s);

// Lower case per code point (simple mapping: no final sigma, U+0130 becomes "i"); invalid bytes
// become U+FFFD.
std::string to_lower(std::string_view s);

// The form under which names count as one (accounts, workers, API tokens): surrounding white
// space trimmed, lower-cased as usernames are stored, then NFKC with full case folding, so
// full-width, compatibility and case variants of a name share one key. Invalid bytes become
// U+FFFD.
std::string name_key(std::string_view name);

// Why a name may not be used, or "" when it may. A name is made of letters, marks, digits and
// other numbers, punctuation and symbols that draw; anything else is refused: control, format
// (zero-width, bidirectional) and separator characters (blanks included), private-use and
// unassigned code points, noncharacters, characters that show as nothing
// (Default_Ignorable_Code_Point: the Hangul fillers, variation selectors; and U+2800 BRAILLE
// PATTERN BLANK), the stand-ins U+FFFC and U+FFFD, and bytes that are not UTF-8; such names show
// as another, or as nothing. The text reads like "holds U+200B, a format character". With
// inner_blanks an ASCII blank between other characters is let through: API token and worker
// names have always been labels such as "runner join", where a blank shows as what it is.
std::string name_fault(std::string_view name, bool inner_blanks = false);

// Why an e-mail address may not name an account, or "" when it may: the name an account gets
// from an address is the address with A-Z lower-cased and nothing else, so an address whose name
// key differs from that (Unicode lower-casing, NFKC or case folding changes it: U+212A KELVIN
// SIGN, U+0130, full-width letters or "@") would take the key of another address. The text
// reads like "holds U+212A, which reads as \"k\"".
std::string address_fault(std::string_view address);

// Lower case of A-Z only; every other byte unchanged.
std::string ascii_lower(std::string_view s);

// Whether a and b are equal when A-Z are read as a-z (header names, keys, unit words).
bool ascii_equal_fold(std::string_view a, std::string_view b);

// "1 t T TRUE true True" are true, "0 f F FALSE false False" false; anything else fails with
// `strconv.ParseBool: parsing "x": invalid syntax`.
[[nodiscard]] Result<bool> parse_bool(std::string_view s);

// A decimal integer with an optional sign in the range of int64; fails with
// `strconv.Atoi: parsing "x": invalid syntax` or `... value out of range`.
[[nodiscard]] Result<int64_t> atoi(std::string_view s);

// A decimal integer without a sign in the range of uint64; fails with
// `strconv.ParseUint: parsing "x": invalid syntax` or `... value out of range`.
[[nodiscard]] Result<uint64_t> parse_uint(std::string_view s);

}  // namespace ludra::text
