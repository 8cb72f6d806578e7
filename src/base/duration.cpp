/*
 * Parses and prints durations in the unit-letter notation, counting in unsigned 64-bit nanoseconds
 * against the bound kLimit = 2^63, so that the most negative int64 can still be produced. parse
 * reads the text as a run of number-and-unit pieces, using leading_int and leading_fraction for
 * the digits and unit_nanos for the unit, and checks the sum for overflow after every piece.
 * format fills a fixed buffer from its right end, with put_frac and put_int prepending digits.
 * round works on signed counts and saturates at the int64 limits instead of overflowing.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>
#include <optional>

namespace ludra::duration {
namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
// 2^63 is one past the largest int64 and the magnitude of the smallest; parse accepts it only for
// a negative result.
constexpr uint64_t kLimit = uint64_t{1} << 63;

// The quoting of duration errors: printable ASCII as it is (with \" and \\), every other byte,
// including each byte of a non-ASCII rune, as \xNN.
std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // A tab thus prints as \x09, and the micro sign as its two UTF-8 bytes \xc2\xb5.
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

std::optional<uint64_t> unit_nanos(std::string_view u) {
  if (u == "ns") return kNanosecond;
  // Micro has three spellings: plain "us", the micro sign U+00B5 and Greek mu U+03BC, compared as
  // UTF-8 bytes.
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return kMicrosecond;
  if (u == "ms") return kMillisecond;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits; nullopt on overflow past 1<<63.
std::optional<uint64_t> leading_int(std::string_view& s) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && is_digit(s[i]); ++i) {
    // Checked before multiplying, so x * 10 cannot wrap; the check after adding still lets exactly
    // kLimit through, which the minimum negative value needs.
    if (x > kLimit / 10) return std::nullopt;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return std::nullopt;
  }
  // A run of no digits gives 0 and leaves s unchanged; parse notices this by comparing lengths.
  s.remove_prefix(i);
  return x;
}

// Consumes leading fraction digits; stops gaining precision rather than failing on overflow.
void leading_fraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && is_digit(s[i]); ++i) {
    // After an overflow the remaining digits are still consumed but ignored, so a very long
    // fraction only loses precision.
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    // scale is 10 to the power of the digits kept, so the fraction is x / scale: ".25" gives x =
    // 25 and scale = 100.
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Writes the fraction v / 10^prec without trailing zeros (and without the point when it is
// zero) in front of buf[w]; returns the new start and v / 10^prec.
int put_frac(char* buf, int w, uint64_t& v, int prec) {
  // Digits come out least significant first, and zeros are skipped until the first non-zero one: v
  // = 1500 with prec 3 writes ".5" and leaves v = 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const char digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) buf[--w] = digit;
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int put_int(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  for (; v > 0; v /= 10) buf[--w] = static_cast<char>('0' + v % 10);
  return w;
}

}  // namespace

Result<Nanos> parse(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return fail(Error::bad_input("time: invalid duration " + quote(orig))); };
  bool neg = false;
  // The sign is stripped first, so "-0" and "+0" also take the zero shortcut below.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Nanos{0};
  // An empty string or a lone sign is invalid.
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return invalid();
    const size_t before = s.size();
    std::optional<uint64_t> v = leading_int(s);
    if (!v) return invalid();
    // pre and post record whether digits stood before and after the point, so "1.s" and ".5s" both
    // pass.
    const bool pre = before != s.size();
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t at = s.size();
      leading_fraction(s, f, scale);
      post = at != s.size();
    }
    if (!pre && !post) return invalid();  // ".s" or "-."
    size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || is_digit(s[i]))) ++i;
    // The unit is every byte up to the next digit or point, so "1h30m" gives "h" and then the
    // piece "30m"; no such bytes means a number without a unit.
    if (i == 0) {
      return fail(Error::bad_input("time: missing unit in duration " + quote(orig)));
    }
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    std::optional<uint64_t> unit = unit_nanos(u);
    if (!unit) {
      return fail(
          Error::bad_input("time: unknown unit " + quote(u) + " in duration " + quote(orig)));
    }
    // Rejects a whole part whose product with the unit would exceed kLimit, before the
    // multiplication is done.
    if (*v > kLimit / *unit) return invalid();
    uint64_t part = *v * *unit;
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      part += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (part > kLimit) return invalid();
    }
    total += part;
    // Checked after every piece; since the old total and the piece are each at most kLimit, the
    // addition itself cannot wrap.
    if (total > kLimit) return invalid();
  }
  // A negative result may reach kLimit, which unsigned negation turns into the minimum int64; a
  // positive one must stay one below it.
  if (neg) return Nanos{static_cast<int64_t>(0 - total)};
  if (total > kLimit - 1) return invalid();
  return Nanos{static_cast<int64_t>(total)};
}

std::string format(Nanos d) {
  char buf[32];
  int w = sizeof buf;
  const int64_t n = d.count();
  const bool neg = n < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  // Below one second the largest unit that fits is used, with the lower digits as a fraction:
  // 850000000 ns takes prec 6 and prints "850ms".
  if (u < kSecond) {
    if (u == 0) return "0s";
    int prec = 0;
    buf[--w] = 's';
    if (u < kMicrosecond) {
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = put_frac(buf, w, u, prec);
    w = put_int(buf, w, u);
  } else {
    buf[--w] = 's';
    // From one second up, the nine nanosecond digits are written as a fraction, then seconds
    // modulo 60, then minutes and hours: 90 s prints "1m30s".
    w = put_frac(buf, w, u, 9);
    w = put_int(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = put_int(buf, w, u % 60);
      u /= 60;
      if (u > 0) {  // days vary in length, so hours are the largest unit
        buf[--w] = 'h';
        w = put_int(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Nanos round(Nanos d, Nanos m) {
  const int64_t n = d.count();
  const int64_t mod = m.count();
  if (mod <= 0) return d;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t r = n < 0 ? -(n % mod) : n % mod;  // distance to the multiple towards zero
  // Compared unsigned, so r * 2 cannot overflow; an exact half is not below half and moves away
  // from zero: 15 with m = 10 gives 20, and -15 gives -20.
  const bool below_half = static_cast<uint64_t>(r) * 2 < static_cast<uint64_t>(mod);
  if (n < 0) {
    if (below_half) return Nanos{n + r};
    const int64_t step = mod - r;
    // The move away from zero is clamped to the int64 limits instead of wrapping.
    return Nanos{n >= kMin + step ? n - step : kMin};
  }
  if (below_half) return Nanos{n - r};
  const int64_t step = mod - r;
  return Nanos{n <= kMax - step ? n + step : kMax};
}

}  // namespace ludra::duration
