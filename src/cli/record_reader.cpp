#include "cli/record_reader.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <system_error>

#include "base/utf8.h"

namespace ludra::cli::scan {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at i; -1 when they are not.
int32_t Hex4(std::string_view s, size_t i) {
  int32_t v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    int d = HexDigit(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// What a byte inside a string is to String: copied as it is, the end of a plain run (a quote, a
// backslash, a control character), or copied but beyond ASCII.
constexpr uint8_t kPlainByte = 0, kStop = 1, kHigh = 2;
constexpr std::array<uint8_t, 256> kByteKinds = [] {
  std::array<uint8_t, 256> kinds{};
  for (int c = 0; c < 256; ++c) {
    kinds[c] = c < 0x20 || c == '"' || c == '\\' ? kStop : c >= 0x80 ? kHigh : kPlainByte;
  }
  return kinds;
}();

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Where the plain run of a string's text from k ends: the first byte that is not kPlainByte, or
// s.size(). Eight bytes at a time where it can: a byte below 0x20 or from 0x80, a quote or a
// backslash is flagged, and the flag of the lowest such byte is always a true one.
size_t PlainRunEnd(std::string_view s, size_t k) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighBits = 0x8080808080808080ULL;
    for (uint64_t w; k + 8 <= s.size(); k += 8) {
      std::memcpy(&w, s.data() + k, 8);
      const uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
      const uint64_t flags = ((w - kOnes * 0x20) | w | ((quote - kOnes) & ~quote) |
                              ((backslash - kOnes) & ~backslash)) &
                             kHighBits;
      if (flags != 0) return k + static_cast<size_t>(std::countr_zero(flags)) / 8;
    }
  }
  while (k < s.size() && kByteKinds[static_cast<unsigned char>(s[k])] == kPlainByte) ++k;
  return k;
}

}  // namespace

Got Literal(std::string_view s, size_t& i, std::string_view word) {
  size_t have = std::min(word.size(), s.size() - i);
  if (s.substr(i, have) != word.substr(0, have)) return Got::refuse;
  if (have < word.size()) return Got::more;
  i += word.size();
  return Got::done;
}

// Lone surrogates and invalid UTF-8, which the ordinary reader replaces, are refused.
Got String(std::string_view s, size_t& i, std::string& out) {
  out.clear();
  size_t j = i + 1;
  uint8_t high = 0;  // kHigh once a byte beyond ASCII was seen: the text's UTF-8 is checked
  for (;;) {
    size_t k = PlainRunEnd(s, j);
    while (k < s.size() && kByteKinds[static_cast<unsigned char>(s[k])] == kHigh) {
      high = kHigh;
      k = PlainRunEnd(s, k + 1);
    }
    if (k >= s.size()) return Got::more;
    out.append(s.data() + j, k - j);
    char c = s[k];
    if (c == '"') {
      j = k + 1;
      break;
    }
    if (c != '\\') return Got::refuse;  // a raw control character
    if (k + 1 >= s.size()) return Got::more;
    j = k + 2;
    switch (s[k + 1]) {
      case '"':
      case '\\':
      case '/':
        out.push_back(s[k + 1]);
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        if (k + 6 > s.size()) return Got::more;
        int32_t cp = Hex4(s, k + 2);
        if (cp < 0) return Got::refuse;
        j = k + 6;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return Got::refuse;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (k + 12 > s.size()) return Got::more;
          if (s[k + 6] != '\\' || s[k + 7] != 'u') return Got::refuse;
          int32_t low = Hex4(s, k + 8);
          if (low < 0xDC00 || low > 0xDFFF) return Got::refuse;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          j = k + 12;
        }
        utf8::append(out, static_cast<char32_t>(cp));
        break;
      }
      default:
        return Got::refuse;
    }
  }
  if (high != 0 && !utf8::valid(out)) return Got::refuse;
  i = j;
  return Got::done;
}

Got SkipString(std::string_view s, size_t& i) {
  const size_t k = PlainRunEnd(s, i + 1);
  if (k >= s.size()) return Got::more;
  if (s[k] == '"') {
    i = k + 1;
    return Got::done;
  }
  // Escapes, bytes beyond ASCII and control characters: read as String reads them.
  thread_local std::string ignored;
  return String(s, i, ignored);
}

Got Integer(std::string_view s, size_t& i, int64_t lo, uint64_t hi, bool& negative,
            uint64_t& magnitude) {
  size_t k = i;
  negative = k < s.size() && s[k] == '-';
  if (negative) ++k;
  const size_t first = k;
  // The largest magnitude the sign allows.
  const uint64_t limit = negative ? uint64_t{0} - static_cast<uint64_t>(lo) : hi;
  uint64_t v = 0;
  while (k < s.size() && IsDigit(s[k])) {
    if (__builtin_mul_overflow(v, uint64_t{10}, &v) ||
        __builtin_add_overflow(v, static_cast<uint64_t>(s[k] - '0'), &v)) {
      return Got::refuse;
    }
    ++k;
  }
  if (k >= s.size()) return Got::more;  // the number may go on in the next piece
  if (k == first || v > limit) return Got::refuse;
  if (s[first] == '0' && k - first > 1) return Got::refuse;
  if (s[k] == '.' || s[k] == 'e' || s[k] == 'E') return Got::refuse;
  magnitude = v;
  i = k;
  return Got::done;
}

Got Double(std::string_view s, size_t& i, double& out) {
  size_t k = i;
  const bool negative = k < s.size() && s[k] == '-';
  if (negative) ++k;
  const size_t first = k;
  while (k < s.size() && IsDigit(s[k])) ++k;
  if (k >= s.size()) return Got::more;
  if (k == first || (s[first] == '0' && k - first > 1)) return Got::refuse;
  bool integer = true;
  if (s[k] == '.') {
    integer = false;
    const size_t digits = ++k;
    while (k < s.size() && IsDigit(s[k])) ++k;
    if (k >= s.size()) return Got::more;
    if (k == digits) return Got::refuse;
  }
  if (s[k] == 'e' || s[k] == 'E') {
    integer = false;
    ++k;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    const size_t digits = k;
    while (k < s.size() && IsDigit(s[k])) ++k;
    if (k >= s.size()) return Got::more;
    if (k == digits) return Got::refuse;
  }
  const char* begin = s.data() + i;
  const char* end = s.data() + k;
  if (integer) {
    // The ordinary reader keeps a whole number as a 64-bit integer when it fits, so "-0" is 0.
    int64_t n = 0;
    if (auto [p, ec] = std::from_chars(begin, end, n); ec == std::errc() && p == end) {
      out = static_cast<double>(n);
      i = k;
      return Got::done;
    }
    uint64_t u = 0;
    if (auto [p, ec] = std::from_chars(begin, end, u); ec == std::errc() && p == end) {
      out = static_cast<double>(u);
      i = k;
      return Got::done;
    }
  }
  double d = 0;
  auto [p, ec] = std::from_chars(begin, end, d);
  if (ec != std::errc() || p != end) return Got::refuse;  // beyond a double's range, among others
  out = d;
  i = k;
  return Got::done;
}

}  // namespace ludra::cli::scan
