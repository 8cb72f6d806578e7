// Text formatting conventions of the system's messages (GCC 12 has no <format>: messages are built
// by concatenation with these helpers).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ludra::fmt {

// Double-quoted with backslash escapes: \a \b \f \n \r \t \v \\ \"; other control characters,
// DEL and invalid bytes as \xNN; non-printable runes as \uNNNN or \UNNNNNNNN. Printable means a
// letter, mark, number, punctuation or symbol, or U+0020.
std::string quote(std::string_view s);

// Whether visible() keeps line feeds and tabs (text of several lines shown as it was written).
enum class Lines { escape, keep };

// s as a terminal or a log line may show it: every control character (C0 with tab and line
// feed, DEL, ESC) as \xNN, C1 controls and bidirectional controls (U+061C, U+200E/F,
// U+202A-202E, U+2066-2069) as \uNNNN, and a lone byte 0x80-0x9f (which an 8-bit terminal would
// obey as C1) as \xNN; everything else, invalid bytes included, unchanged. Text from others never
// moves a cursor, clears a screen, sets a title, reorders what follows it or (unless lines are
// kept) starts a new line.
std::string visible(std::string_view s, Lines lines = Lines::escape);

// A list of words as "[a b c]" ("[]" when empty).
std::string list(const std::vector<std::string>& items);

// A float in its default form: a whole number without a fraction ("5"), others in the shortest
// %g form ("2.5", "1e+06").
std::string g(double d);

// s padded on the right with blanks to width runes (never cut).
std::string pad_right(std::string_view s, size_t width);

// s cut to at most max bytes without splitting a rune; suffix appended when cut.
std::string cut_bytes(std::string_view s, size_t max, std::string_view suffix);

// s cut to its first max bytes even inside a rune (texts whose cut is defined on bytes); suffix
// appended when cut.
std::string cut_bytes_raw(std::string_view s, size_t max, std::string_view suffix);

}  // namespace ludra::fmt
