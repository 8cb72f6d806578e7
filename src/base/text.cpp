/*
 * Trims, splits and lower-cases text by Unicode rules through ICU, builds the name key under which
 * names count as one, finds the first character at fault in a name or an e-mail address, and
 * parses booleans and decimal integers. fields feeds collapse_space. name_key reuses trim_space
 * and to_lower, and address_fault measures an address against it, first as a whole and then one
 * non-ASCII rune at a time. The two integer parsers share one digit accumulator that tells a stray
 * character from an overflow.
 */
#include "base/text.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <cstdio>

#include "base/fmt.h"
#include "base/utf8.h"

namespace ludra::text {
namespace {

// The message quotes the whole input as given, sign included: atoi("+x") names "+x", not "x".
Error syntax_error(std::string_view fn, std::string_view s) {
  return Error::bad_input("strconv." + std::string(fn) + ": parsing " + fmt::quote(s) +
                          ": invalid syntax");
}

Error range_error(std::string_view fn, std::string_view s) {
  return Error::bad_input("strconv." + std::string(fn) + ": parsing " + fmt::quote(s) +
                          ": value out of range");
}

enum class DigitsFail { none, syntax, range };

// Accumulates decimal digits, reporting the first fault met from the left (an overflow before a
// stray character is a range fault).
DigitsFail decimal(std::string_view digits, uint64_t& value) {
  // An empty run is a syntax fault, and so is a lone sign once atoi has stripped it.
  if (digits.empty()) return DigitsFail::syntax;
  constexpr uint64_t kMax = UINT64_MAX;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return DigitsFail::syntax;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Checked before multiplying so that nothing wraps: n * 10 + d must stay at most UINT64_MAX.
    // For n = 1844674407370955161 and d = 5 the sum is exactly UINT64_MAX and passes, while d = 6
    // fails the second test.
    if (n > kMax / 10 || n * 10 > kMax - d) return DigitsFail::range;
    n = n * 10 + d;
  }
  // value is written only on success, so after a fault the caller's variable keeps what it held.
  value = n;
  return DigitsFail::none;
}

}  // namespace

bool is_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0; }

std::string_view trim_space(std::string_view s) {
  size_t start = 0;
  // An invalid byte counts as not being a space and stops the trim at the front.
  while (start < s.size()) {
    utf8::Rune r = utf8::decode(s.substr(start));
    if (!r.valid || !is_space(r.cp)) break;
    start += r.size;
  }
  s.remove_prefix(start);
  // From the back, so that the cost is that of the spaces alone: the last rune begins at most
  // three continuation bytes before the end, and bytes that do not end in a whole rune are kept.
  size_t end = s.size();
  while (end > 0) {
    size_t begin = end - 1;
    // Steps back over at most three continuation bytes. For U+3000, encoded E3 80 80, begin stops
    // on E3 and the three bytes decode as one rune.
    while (begin > 0 && end - begin < 4 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) {
      --begin;
    }
    utf8::Rune r = utf8::decode(s.substr(begin, end - begin));
    // A rune whose decoded size is not the span scanned back, such as a stray continuation byte,
    // ends the trim, so no rune is cut in the middle.
    if (!r.valid || static_cast<size_t>(r.size) != end - begin || !is_space(r.cp)) break;
    end = begin;
  }
  return s.substr(0, end);
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  // npos means the scan is between words; any other value is the byte where the current word
  // began.
  size_t word = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    utf8::Rune r = utf8::decode(s.substr(i));
    // Invalid bytes count as word bytes, so they stay inside the fields.
    const bool space = r.valid && is_space(r.cp);
    if (space && word != std::string_view::npos) {
      out.emplace_back(s.substr(word, i - word));
      word = std::string_view::npos;
    } else if (!space && word == std::string_view::npos) {
      word = i;
    }
    i += r.size;
  }
  // The last word has no space after it to close it.
  if (word != std::string_view::npos) out.emplace_back(s.substr(word));
  return out;
}

std::string collapse_space(std::string_view s) {
  std::string out;
  for (const std::string& w : fields(s)) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    utf8::Rune r = utf8::decode(s.substr(i));
    // u_tolower maps one code point to exactly one, which is why lowerings into several characters
    // are never made.
    utf8::append(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r.cp))));
    i += r.size;
  }
  return out;
}

std::string name_key(std::string_view name) {
  // Trimming before lower-casing keeps the key independent of the blanks around a name.
  const std::string lowered = to_lower(trim_space(name));
  UErrorCode err = U_ZERO_ERROR;
  const UNormalizer2* fold = unorm2_getNFKCCasefoldInstance(&err);
  // On any ICU failure the key falls back to the trimmed, lower-cased text instead of failing. ICU
  // counts lengths in int32_t, and the bound keeps the input well inside that range.
  if (U_FAILURE(err) || lowered.size() > INT32_MAX / 4) return lowered;
  // UTF-16 in, folded, UTF-8 out; every step's size asked first.
  int32_t len16 = 0;
  u_strFromUTF8WithSub(nullptr, 0, &len16, lowered.data(), static_cast<int32_t>(lowered.size()),
                       0xFFFD, nullptr, &err);
  // A preflight call without a buffer answers U_BUFFER_OVERFLOW_ERROR as its normal result, so
  // only other failures give up. err must then be reset, because ICU calls do nothing when handed
  // an error that is already set.
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return lowered;
  err = U_ZERO_ERROR;
  std::u16string src(static_cast<size_t>(len16), u'\0');
  u_strFromUTF8WithSub(src.data(), len16, nullptr, lowered.data(),
                       static_cast<int32_t>(lowered.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return lowered;
  // Each stage follows the same pattern: ask for the length, reset err, then fill a buffer of
  // exactly that size. A missing terminating NUL is only a warning, which U_FAILURE does not
  // count.
  int32_t folded_len = unorm2_normalize(fold, src.data(), len16, nullptr, 0, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return lowered;
  err = U_ZERO_ERROR;
  std::u16string folded(static_cast<size_t>(folded_len), u'\0');
  unorm2_normalize(fold, src.data(), len16, folded.data(), folded_len, &err);
  if (U_FAILURE(err)) return lowered;
  int32_t len8 = 0;
  u_strToUTF8(nullptr, 0, &len8, folded.data(), folded_len, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return lowered;
  err = U_ZERO_ERROR;
  std::string out(static_cast<size_t>(len8), '\0');
  u_strToUTF8(out.data(), len8, nullptr, folded.data(), folded_len, &err);
  if (U_FAILURE(err)) return lowered;
  return out;
}

namespace {

// Why cp may not stand in a name, else "". Names are made of what draws as itself: letters,
// marks, digits and other numbers, punctuation and symbols. Everything else is refused by its
// kind, the kinds no font draws (private use, unassigned, noncharacters) among them.
std::string_view RefusedKind(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  // Each category in the first group goes on to the checks after the switch. Every other category
  // returns its own reason at once.
  switch (u_charType(c)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      break;
    case U_CONTROL_CHAR:
      return "a control character";
    case U_FORMAT_CHAR:
      return "a format character";
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return "a separator character";
    case U_PRIVATE_USE_CHAR:
      return "a private-use character";
    case U_UNASSIGNED:
      if (u_hasBinaryProperty(c, UCHAR_NONCHARACTER_CODE_POINT)) return "a noncharacter";
      return "an unassigned code point";
    // Any category this switch does not name ends here, surrogate code points among them.
    default:
      return "not a letter, mark, digit, punctuation or symbol";
  }
  // Blank patterns that are ordinary symbols or letters to Unicode, yet draw nothing.
  if (u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || cp == 0x2800) {
    // Default_Ignorable_Code_Point takes in code points the switch lets through, such as the
    // Hangul fillers, which are letters. U+2800 is a symbol to Unicode and has to be named by
    // hand.
    return "an invisible character";
  }
  // Symbols that draw a box or a mark in place of some other text, whatever it was.
  if (cp == 0xFFFC || cp == 0xFFFD) return "a stand-in for another character";
  return "";
}

std::string CodePoint(char32_t cp) {
  char code[16];
  // %04X pads to four hex digits and widens for larger code points, so U+1F600 prints in full.
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(cp));
  return code;
}

}  // namespace

// Only the first refused rune is reported. An empty name has no rune to refuse, so it passes.
std::string name_fault(std::string_view name, bool inner_blanks) {
  for (size_t i = 0; i < name.size();) {
    utf8::Rune r = utf8::decode(name.substr(i));
    if (!r.valid) return "holds bytes that are not UTF-8";
    // inner is taken from the rune's start before i moves on. A blank at byte 0 or as the last
    // byte is therefore never inner: " a" and "a " are refused, while "runner join" passes with
    // inner_blanks.
    const bool inner = i > 0 && i + 1 < name.size();
    i += r.size;
    // Only U+0020 is let through; every other blank still reaches RefusedKind.
    if (inner_blanks && inner && r.cp == ' ') continue;
    std::string_view kind = RefusedKind(r.cp);
    if (!kind.empty()) return "holds " + CodePoint(r.cp) + ", " + std::string(kind);
  }
  return "";
}

std::string address_fault(std::string_view address) {
  // The comparison is against the form with A-Z lowered, because that is what the account's name
  // is made of.
  const std::string plain = ascii_lower(trim_space(address));
  // When the keys are equal, the address already is its own key.
  if (name_key(plain) == plain) return "";
  // The first character that reads as something else; a sequence that only composes into
  // another form as a whole is named by the whole address.
  for (size_t i = 0; i < plain.size();) {
    utf8::Rune r = utf8::decode(std::string_view(plain).substr(i));
    std::string_view one = std::string_view(plain).substr(i, static_cast<size_t>(r.size));
    i += r.size;
    if (!r.valid) return "holds bytes that are not UTF-8";
    // ASCII runes are not checked one at a time; a difference made only of them is reported by the
    // whole-address message at the end.
    if (r.cp < 0x80) continue;
    std::string reads = name_key(one);
    // Example: U+212A on its own keys to "k", giving "holds U+212A, which reads as \"k\"". A rune
    // that keys to "" reads as nothing: name_key trims white space, so U+3000 alone does this.
    if (reads != one) {
      if (reads.empty()) return "holds " + CodePoint(r.cp) + ", which reads as nothing";
      return "holds " + CodePoint(r.cp) + ", which reads as " + fmt::quote(reads);
    }
  }
  // Reached when each rune alone keeps its form but the whole address does not, such as a letter
  // followed by a combining mark that NFKC composes into one character.
  return "is not in the form it is compared in (" + fmt::quote(name_key(plain)) + ")";
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only ASCII letters fold; the bytes of other runes must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Result<bool> parse_bool(std::string_view s) {
  // The matches are exact and case-sensitive, so "tRUE" and " true" both fail.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return fail(syntax_error("ParseBool", s));
}

Result<int64_t> atoi(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  // At most one sign is taken. "--1" leaves "-1", which the digit loop refuses as a syntax fault.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t n = 0;
  switch (decimal(digits, n)) {
    case DigitsFail::syntax:
      return fail(syntax_error("Atoi", s));
    case DigitsFail::range:
      return fail(range_error("Atoi", s));
    case DigitsFail::none:
      break;
  }
  // 2^63 is a magnitude that only a negative number may have. "-9223372036854775808" returns
  // INT64_MIN directly, because negating n as an int64 would overflow; "9223372036854775808" is
  // out of range.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (neg) {
    if (n > kLimit) return fail(range_error("Atoi", s));
    return n == kLimit ? INT64_MIN : -static_cast<int64_t>(n);
  }
  if (n >= kLimit) return fail(range_error("Atoi", s));
  return static_cast<int64_t>(n);
}

Result<uint64_t> parse_uint(std::string_view s) {
  uint64_t n = 0;
  // No sign is accepted, so "+1" fails with a syntax fault.
  switch (decimal(s, n)) {
    case DigitsFail::syntax:
      return fail(syntax_error("ParseUint", s));
    case DigitsFail::range:
      return fail(range_error("ParseUint", s));
    case DigitsFail::none:
      break;
  }
  return n;
}

}  // namespace ludra::text
