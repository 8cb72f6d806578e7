/*
 * Formatting helpers for the system's messages: quoting with escapes, making text safe for a
 * terminal, and printing numbers, lists and padded or cut text. quote and visible both walk the
 * text rune by rune with utf8::decode. quote escapes whatever ICU does not class as printable,
 * while visible changes only control and bidirectional runes. g rebuilds the %g layout from the
 * shortest round-trip digits that shortest takes from std::to_chars. The padding and cutting
 * helpers measure runes through the same UTF-8 helpers.
 */
#include "base/fmt.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/utf8.h"

namespace ludra::fmt {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Letters, marks, numbers, punctuation, symbols and the ASCII blank; other spaces and format
// characters are escaped so a quoted text never hides what it holds.
bool printable(char32_t cp) {
  if (cp == U' ') return true;
  // The general categories letter, mark, number, punctuation and symbol. Other spaces such as
  // U+00A0, and Cc and Cf characters, fall outside them.
  constexpr uint32_t kMask = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & kMask) != 0;
}

void append_hex(std::string& out, uint32_t v, int digits) {
  // Writes the lowest digits*4 bits in lower-case hex, most significant first. append_hex(out,
  // 0x1b, 2) writes "1b".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

void append_escaped(std::string& out, char32_t cp) {
  // Quote and backslash are printable punctuation, so they are escaped before the printability
  // test.
  if (cp == U'"' || cp == U'\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(cp));
    return;
  }
  if (printable(cp)) {
    utf8::append(out, cp);
    return;
  }
  switch (cp) {
    case U'\a':
      out += "\\a";
      return;
    case U'\b':
      out += "\\b";
      return;
    case U'\f':
      out += "\\f";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (cp < U' ' || cp == 0x7F) {
    out += "\\x";
    append_hex(out, cp, 2);
  } else if (cp < 0x10000) {
    out += "\\u";
    append_hex(out, cp, 4);
  } else {
    out += "\\U";
    append_hex(out, cp, 8);
  }
}

// Shortest round-trip digits of a finite, non-negative d and its decimal exponent (the power of
// ten of the first digit).
struct Digits {
  std::string digits;
  int exp;
};

Digits shortest(double d) {
  char buf[64];
  // Scientific to_chars without a precision gives the shortest round-trip digits. 1234.5 becomes
  // "1.2345e+03", which is split below into digits "12345" and exp 3.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view text(buf, res.ptr - buf);
  size_t e = text.find('e');
  Digits out;
  for (char c : text.substr(0, e)) {
    if (c != '.') out.digits.push_back(c);
  }
  out.exp = std::atoi(std::string(text.substr(e + 1)).c_str());
  return out;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    // An invalid sequence is written as \xNN of its first byte, and the loop advances by the size
    // that decode reports.
    utf8::Rune r = utf8::decode(s.substr(i));
    if (!r.valid) {
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(s[i]), 2);
    } else {
      append_escaped(out, r.cp);
    }
    i += r.size;
  }
  out.push_back('"');
  return out;
}

namespace {

// Bidirectional controls reorder what follows them on the screen: U+202E makes
// "nimda-partstoob" read as "bootstrap-admin".
bool bidi_control(uint32_t cp) {
  return cp == 0x061c || cp == 0x200e || cp == 0x200f || (cp >= 0x202a && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string visible(std::string_view s, Lines lines) {
  const bool keep = lines == Lines::keep;
  // Plain bytes are printable ASCII, plus tab and line feed when lines are kept.
  auto plain = [keep](unsigned char c) {
    return (c >= 0x20 && c != 0x7f && c < 0x80) || (keep && (c == '\n' || c == '\t'));
  };
  size_t first = 0;
  while (first < s.size() && plain(static_cast<unsigned char>(s[first]))) ++first;
  // Text that is plain throughout is returned as a copy, without escaping.
  if (first == s.size()) return std::string(s);
  std::string out(s.substr(0, first));
  out.reserve(s.size() + 16);
  for (size_t i = first; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (plain(c)) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Any other ASCII byte is a C0 control or DEL and becomes \xNN.
    if (c < 0x80) {
      out += "\\x";
      append_hex(out, c, 2);
      ++i;
      continue;
    }
    utf8::Rune r = utf8::decode(s.substr(i));
    if (r.valid && ((r.cp >= 0x80 && r.cp <= 0x9f) || bidi_control(r.cp))) {
      out += "\\u";
      append_hex(out, r.cp, 4);
    } else if (!r.valid && c <= 0x9f) {
      out += "\\x";
      append_hex(out, c, 2);
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

std::string list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

// The %g form with the shortest digits: exponent form when the exponent is below -4 or at least 6,
// the exponent written with a sign and at least two digits.
std::string g(double d) {
  // The sign of every other value, -0 included, is written before the digits, so -0.0 prints as
  // "-0".
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  std::string out;
  if (std::signbit(d)) out.push_back('-');
  Digits dig = shortest(std::fabs(d));
  const std::string& ds = dig.digits;
  const int n = static_cast<int>(ds.size());
  // In exponent form, 1e6 (digits "1", exp 6) gives "1e+06" and 1.5e-5 gives "1.5e-05".
  if (dig.exp < -4 || dig.exp >= 6) {
    out.push_back(ds[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(ds, 1);
    }
    out.push_back('e');
    out.push_back(dig.exp < 0 ? '-' : '+');
    std::string e = std::to_string(std::abs(dig.exp));
    if (e.size() < 2) out.push_back('0');
    out += e;
    return out;
  }
  // 0.0025 (digits "25", exp -3, point -2) gives "0.0025". 1500 (digits "15", exp 3, point 4) is
  // padded to "1500". 2.5 (point 1) splits into "2.5".
  const int point = dig.exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += ds;
  } else if (point >= n) {
    out += ds;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(ds, 0, point);
    out.push_back('.');
    out.append(ds, point);
  }
  return out;
}

std::string pad_right(std::string_view s, size_t width) {
  std::string out(s);
  // Width is counted in runes, so "é", which is two bytes, counts as one.
  size_t n = utf8::rune_count(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string cut_bytes(std::string_view s, size_t max, std::string_view suffix) {
  if (s.size() <= max) return std::string(s);
  size_t end = 0;
  // Advances whole runes and stops before the one that would pass max. "héllo" with max 2 keeps
  // "h", because 'é' would end at byte 3. The suffix is added on top of max.
  while (end < s.size()) {
    size_t next = end + utf8::decode(s.substr(end)).size;
    if (next > max) break;
    end = next;
  }
  std::string out(s.substr(0, end));
  out += suffix;
  return out;
}

std::string cut_bytes_raw(std::string_view s, size_t max, std::string_view suffix) {
  // Only the byte count matters here: a multi-byte rune at the boundary is split.
  if (s.size() <= max) return std::string(s);
  std::string out(s.substr(0, max));
  out += suffix;
  return out;
}

}  // namespace ludra::fmt
