/*
 * Implements FlagSet: registering typed options, parsing a command line into them, and building
 * the usage text. Each option is a Flag in the name-ordered map flags_, and its target points
 * either at the caller's variable or at the Flag's own kept storage. bind writes the default
 * through that pointer and records how the default prints. parse calls parse_one until the options
 * end; each call stores one value with set_value, which dispatches on the target's type to the
 * base-0 integer, float, bool or duration parser. The words left over become args_, and defaults()
 * walks flags_ in order to build the usage entries.
 */
#include "base/flags.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/duration.h"
#include "base/fmt.h"
#include "base/text.h"

namespace ludra {

namespace {

constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

// Reports a misuse of the set, such as a redefined name or a wrong name or type, then aborts. It
// never returns to its caller.
[[noreturn]] void misuse(std::string_view what, std::string_view name) {
  std::fprintf(stderr, "FlagSet: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(name.size()), name.data());
  std::abort();
}

// Sets bit 0x20, so 'X' (0x58) becomes 'x' (0x78). Only bytes that are ASCII letters land in
// 'a'..'z' afterwards, so comparisons against letters stay exact.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits, or a base prefix from a digit ("1_000", "0x_1f").
bool underscores_ok(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  // The sign is skipped, so "-1_0" is judged on its digits alone.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // A base prefix counts as a digit, so an underscore may follow it ("0x_1f"). Only a hex prefix
  // makes a-f digits; in "0b1_a" the 'a' counts as anything else.
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      // An underscore before a non-digit, as in "1_.5", is rejected.
      if (saw == '_') return false;
      saw = '!';
    }
  }
  // A trailing underscore, as in "10_", is rejected.
  return saw != '_';
}

// An unsigned number whose base its prefix chooses: 0x hex, 0o or a bare leading 0 octal, 0b
// binary, else decimal. Returns the error cause, or "" with *out set.
std::string_view parse_uint_base0(std::string_view s, uint64_t* out) {
  // No sign is accepted here, so "+5" and "-5" are parse errors for unsigned options.
  if (s.empty()) return kParseError;
  const std::string_view whole = s;
  unsigned base = 10;
  // A leading 0 always picks a base other than 10. The two-letter prefixes need at least one
  // character after them, so "0x" alone falls to octal, and its 'x' then fails the digit test.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // "017" is 8 + 7 = 15. A lone "0" leaves nothing to read and parses as 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    // Underscores are skipped while accumulating. Their placement is checked once at the end,
    // against the whole text including its prefix.
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return kParseError;
    }
    if (d >= base) return kParseError;
    // Rejects before multiplying whenever n * base + d would exceed 2^64-1. For example, with base
    // 10 and d = 6, any n above 1844674407370955160 fails.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / base) return kRangeError;
    n = n * base + d;
  }
  if (underscores && !underscores_ok(whole)) return kParseError;
  *out = n;
  return {};
}

// Reads an optional sign, parses the magnitude with the unsigned parser, then checks it against
// the signed 64-bit limits.
std::string_view parse_int_base0(std::string_view s, int64_t* out) {
  if (s.empty()) return kParseError;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  std::string_view err = parse_uint_base0(s, &un);
  if (!err.empty()) return err;
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  // A positive value must stay below 2^63, but a negative one may reach it, so
  // "-9223372036854775808" gives the minimum.
  if ((!neg && un >= kCutoff) || (neg && un > kCutoff)) return kRangeError;
  *out = neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
  return {};
}

// Decimal or hexadecimal (with a "p" exponent) floating point, "inf", "infinity" and "nan" in any
// case, and underscores between digits.
std::string_view parse_float(std::string_view s, double* out) {
  double sign = 1;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    sign = body[0] == '-' ? -1 : 1;
    body.remove_prefix(1);
  }
  // Infinity is matched on the text after the sign, so "-Inf" gives negative infinity.
  if (text::ascii_equal_fold(body, "inf") || text::ascii_equal_fold(body, "infinity")) {
    *out = sign * std::numeric_limits<double>::infinity();
    return {};
  }
  if (text::ascii_equal_fold(s, "nan")) {
    *out = std::numeric_limits<double>::quiet_NaN();
    return {};
  }
  // Underscores are stripped into a copy for from_chars. If any were present, their placement is
  // checked on the original text.
  std::string digits;
  for (char c : body) {
    if (c != '_') digits.push_back(c);
  }
  if (digits.size() != body.size() && !underscores_ok(s)) return kParseError;
  auto format = std::chars_format::general;
  std::string_view num = digits;
  // from_chars takes no "0x" prefix, so the prefix is removed and hex format is chosen. A hex
  // number must carry a "p" exponent: "0x1p4" parses to 16, while "0x10" fails.
  if (num.size() >= 2 && num[0] == '0' && lower(num[1]) == 'x') {
    num.remove_prefix(2);
    if (num.find_first_of("pP") == std::string_view::npos) return kParseError;
    format = std::chars_format::hex;
  }
  // The number may start only with a hex digit or '.'. This refuses a second sign as in "--1",
  // which from_chars would read as a minus, and words such as "nan" after a sign.
  if (num.empty() || !(std::isxdigit(static_cast<unsigned char>(num[0])) || num[0] == '.')) {
    return kParseError;
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), v, format);
  // Text left after the number, as in "1.5x", is an error even though its prefix parsed.
  if (ptr != num.data() + num.size()) return kParseError;
  // On result_out_of_range, from_chars leaves v unset. strtod then reparses the underscore-free
  // digits, including any 0x prefix, to tell overflow from underflow.
  if (ec == std::errc::result_out_of_range) {
    // Too large is an error; too small rounds to zero or a subnormal as strtod gives it.
    v = sign * std::strtod(digits.c_str(), nullptr);
    if (std::isinf(v)) return kRangeError;
    *out = v;
    return {};
  }
  if (ec != std::errc()) return kParseError;
  *out = sign * v;
  return {};
}

// The printed zero value of each option type, by the index of its target; a default that prints
// the same is not shown in the usage.
std::string_view zero_text(size_t target_index) {
  // Indexed in the order of Target's alternatives: string, int, uint, float, bool, duration. For
  // example, an int option whose default is 0 shows no "(default 0)".
  static constexpr std::string_view kZero[] = {"", "0", "0", "0", "false", "0s"};
  return kZero[target_index];
}

// Defaults are rendered here as the usage prints them; floats go through fmt::g, so 2.5 shows as
// "2.5" and 1e6 as "1e+06".
std::string value_text(const std::string& v) { return v; }
std::string value_text(int64_t v) { return std::to_string(v); }
std::string value_text(uint64_t v) { return std::to_string(v); }
std::string value_text(double v) { return fmt::g(v); }
std::string value_text(bool v) { return v ? "true" : "false"; }
std::string value_text(std::chrono::nanoseconds v) { return duration::format(v); }

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

FlagSet::Flag& FlagSet::add_flag(std::string_view name, std::string_view help) {
  // A duplicate name aborts instead of replacing the earlier option.
  if (flags_.contains(name)) misuse("flag redefined", name);
  // std::map never moves its nodes, so this reference and pointers into the Flag stay valid as
  // more options are added.
  Flag& f = flags_[std::string(name)];
  f.name = std::string(name);
  f.help = std::string(help);
  return f;
}

template <class T>
void FlagSet::bind(Flag& f, T* var, T def) {
  // The printed default is recorded before def is moved into *var. defaults() later compares this
  // text with zero_text.
  f.def_text = value_text(def);
  f.target = var;
  *var = std::move(def);
}

template <class T>
void FlagSet::keep(std::string_view name, T def, std::string_view help) {
  Flag& f = add_flag(name, help);
  // kept is switched to the alternative T first, so that std::get<T> can give its address. That
  // address lies inside the map node and stays valid.
  f.kept = T{};
  bind(f, &std::get<T>(f.kept), std::move(def));
}

template <class T>
const T& FlagSet::get(std::string_view name) const {
  auto it = flags_.find(name);
  if (it == flags_.end()) misuse("no such flag", name);
  // The target must hold exactly T*. Asking get_int of a uint option aborts instead of converting.
  T* const* p = std::get_if<T*>(&it->second.target);
  if (p == nullptr) misuse("flag has another type", name);
  return **p;
}

void FlagSet::string_var(std::string* var, std::string_view name, std::string def,
                         std::string_view help) {
  bind(add_flag(name, help), var, std::move(def));
}
void FlagSet::int_var(int64_t* var, std::string_view name, int64_t def, std::string_view help) {
  bind(add_flag(name, help), var, def);
}
void FlagSet::uint_var(uint64_t* var, std::string_view name, uint64_t def, std::string_view help) {
  bind(add_flag(name, help), var, def);
}
void FlagSet::float_var(double* var, std::string_view name, double def, std::string_view help) {
  bind(add_flag(name, help), var, def);
}
void FlagSet::bool_var(bool* var, std::string_view name, bool def, std::string_view help) {
  bind(add_flag(name, help), var, def);
}
void FlagSet::duration_var(std::chrono::nanoseconds* var, std::string_view name,
                           std::chrono::nanoseconds def, std::string_view help) {
  bind(add_flag(name, help), var, def);
}

void FlagSet::add_string(std::string_view name, std::string def, std::string_view help) {
  keep(name, std::move(def), help);
}
void FlagSet::add_int(std::string_view name, int64_t def, std::string_view help) {
  keep(name, def, help);
}
void FlagSet::add_uint(std::string_view name, uint64_t def, std::string_view help) {
  keep(name, def, help);
}
void FlagSet::add_float(std::string_view name, double def, std::string_view help) {
  keep(name, def, help);
}
void FlagSet::add_bool(std::string_view name, bool def, std::string_view help) {
  keep(name, def, help);
}
void FlagSet::add_duration(std::string_view name, std::chrono::nanoseconds def,
                           std::string_view help) {
  keep(name, def, help);
}

const std::string& FlagSet::get_string(std::string_view name) const {
  return get<std::string>(name);
}
int64_t FlagSet::get_int(std::string_view name) const { return get<int64_t>(name); }
uint64_t FlagSet::get_uint(std::string_view name) const { return get<uint64_t>(name); }
double FlagSet::get_float(std::string_view name) const { return get<double>(name); }
bool FlagSet::get_bool(std::string_view name) const { return get<bool>(name); }
std::chrono::nanoseconds FlagSet::get_duration(std::string_view name) const {
  return get<std::chrono::nanoseconds>(name);
}

bool FlagSet::visited(std::string_view name) const {
  // An unknown name gives false here, whereas the getters abort on one.
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.visited;
}

std::string FlagSet::set_value(Flag& flag, std::string_view text) {
  // Each overload converts text for one target type and returns a failure cause, or an empty view
  // on success. A string option takes the text as it is and never fails. The parsers write through
  // the pointer only on success, so a rejected value keeps the previous one.
  struct Setter {
    std::string_view text;
    std::string_view operator()(std::string* p) const {
      *p = std::string(text);
      return {};
    }
    std::string_view operator()(int64_t* p) const { return parse_int_base0(text, p); }
    std::string_view operator()(uint64_t* p) const { return parse_uint_base0(text, p); }
    std::string_view operator()(double* p) const { return parse_float(text, p); }
    std::string_view operator()(bool* p) const {
      auto v = text::parse_bool(text);
      if (!v) return kParseError;
      *p = *v;
      return {};
    }
    std::string_view operator()(std::chrono::nanoseconds* p) const {
      auto v = duration::parse(text);
      if (!v) return kParseError;
      *p = *v;
      return {};
    }
  };
  // The cause views a constant or is empty; it is copied into the returned string.
  return std::string(std::visit(Setter{text}, flag.target));
}

bool FlagSet::parse_one(std::span<const std::string>& rest, ParseResult& result) {
  // Returns true only after one option was stored. On false, result holds help or error, or stays
  // ok when the options simply ended.
  if (rest.empty()) return false;
  const std::string& word = rest.front();
  // A word without a leading '-', or a lone "-", ends the options and stays in rest as the first
  // positional argument.
  if (word.size() < 2 || word[0] != '-') return false;
  size_t dashes = 1;
  if (word[1] == '-') {
    dashes = 2;
    if (word.size() == 2) {  // "--" ends the options and is consumed
      rest = rest.subspan(1);
      return false;
    }
  }
  std::string_view name = std::string_view(word).substr(dashes);
  // "---x", "-=x" and "--=x" are syntax errors.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    result = {Outcome::error, "bad flag syntax: " + word};
    return false;
  }
  // The word is consumed only once its syntax is known to be good.
  rest = rest.subspan(1);
  bool has_value = false;
  std::string_view value;
  // Only the first '=' splits, so "-opt=a=b" gives the value "a=b". An empty value, as in
  // "-name=", still counts as given.
  if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Because the lookup comes first, help and h are special only when they are not defined as
    // options.
    if (name == "help" || name == "h") {
      result = {Outcome::help, ""};
    } else {
      result = {Outcome::error, "flag provided but not defined: -" + std::string(name)};
    }
    return false;
  }
  Flag& flag = it->second;
  if (std::holds_alternative<bool*>(flag.target)) {
    // A yes-or-no option alone means yes; its value can only follow "=".
    if (!has_value) value = "true";
    if (std::string cause = set_value(flag, value); !cause.empty()) {
      result = {Outcome::error, "invalid boolean value " + fmt::quote(value) + " for -" +
                                    std::string(name) + ": " + cause};
      return false;
    }
  } else {
    // The next word is taken as the value whatever it starts with, so "-o -v" sets o to "-v".
    if (!has_value && !rest.empty()) {
      value = rest.front();
      rest = rest.subspan(1);
      has_value = true;
    }
    if (!has_value) {
      result = {Outcome::error, "flag needs an argument: -" + std::string(name)};
      return false;
    }
    if (std::string cause = set_value(flag, value); !cause.empty()) {
      result = {Outcome::error, "invalid value " + fmt::quote(value) + " for flag -" +
                                    std::string(name) + ": " + cause};
      return false;
    }
  }
  // visited is set only after a successful store; a failed value leaves it unchanged.
  flag.visited = true;
  return true;
}

FlagSet::ParseResult FlagSet::parse(std::span<const std::string> args) {
  ParseResult result;
  std::span<const std::string> rest = args;
  // Runs until parse_one reports the end. The words that remain, including those after an error,
  // become the positional arguments.
  while (parse_one(rest, result)) {
  }
  args_.assign(rest.begin(), rest.end());
  return result;
}

void FlagSet::parse_or_exit(std::span<const std::string> args) {
  ParseResult r = parse(args);
  if (r.ok()) return;
  // Help prints only the usage, while an error puts its complaint line first. The exit status is 0
  // for help and 2 for an error.
  std::string text = r.outcome == Outcome::error ? r.error + "\n" : std::string();
  text += usage();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::exit(r.outcome == Outcome::help ? 0 : 2);
}

std::string FlagSet::usage() const {
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  return out + defaults();
}

std::string FlagSet::defaults() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    // A back-quoted word in the help names the value; the quotes are dropped from the help.
    std::string help = flag.help;
    std::string type_word;
    bool quoted = false;
    // Only the first pair of back-quotes counts. With an unmatched quote, the help is left as it
    // is and the type word comes from the option's type.
    if (size_t open = help.find('`'); open != std::string::npos) {
      if (size_t close = help.find('`', open + 1); close != std::string::npos) {
        type_word = help.substr(open + 1, close - open - 1);
        help = help.substr(0, open) + type_word + help.substr(close + 1);
        quoted = true;
      }
    }
    if (!quoted) {
      // Indexed like zero_text. Bool has no type word, so a yes-or-no option shows only its name.
      static constexpr const char* kTypeWords[] = {"string", "int",   "uint",
                                                   "float",  nullptr, "duration"};
      const char* word = kTypeWords[flag.target.index()];
      type_word = word == nullptr ? "" : word;
    }
    // A type word makes the line longer than four characters, so "  -v" keeps its help on the same
    // line while "  -n int" moves it to the next.
    if (!type_word.empty()) line += " " + type_word;
    // One-letter yes-or-no options are common enough to keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Each line break in the help starts a new indented line, so help of several lines stays
    // aligned.
    for (char c : help) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line.push_back(c);
      }
    }
    // The default is shown only when its printed form differs from the type's zero, so an empty
    // string default is never shown. String defaults are quoted, as in (default "a b").
    if (flag.def_text != zero_text(flag.target.index())) {
      const bool is_string = std::holds_alternative<std::string*>(flag.target);
      line += " (default " + (is_string ? fmt::quote(flag.def_text) : flag.def_text) + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace ludra
