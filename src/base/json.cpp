#include "base/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <span>
#include <utility>

#include "base/text.h"
#include "base/utf8.h"

namespace ludra::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes written as they stand inside a string; the rest need an escape.
constexpr std::array<bool, 128> kPlain = [] {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 128; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

// The two-character escapes; zero where a byte needs the \u00xx form.
constexpr std::array<char, 128> kShortEscape = [] {
  std::array<char, 128> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  return t;
}();

void append_escaped_ascii(std::string& out, unsigned char c) {
  if (const char s = kShortEscape[c]; s != 0) {
    const char esc[2] = {'\\', s};
    out.append(esc, 2);
    return;
  }
  const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(esc, 6);
}

// Appends the body of a JSON string (without the quotes), copying runs of plain bytes at once.
void append_string_body(std::string& out, std::string_view s) {
  size_t start = 0;
  size_t i = 0;
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kPlain[c]) {
        ++i;
        continue;
      }
      flush();
      append_escaped_ascii(out, c);
      start = ++i;
      continue;
    }
    const utf8::Rune r = utf8::decode(s.substr(i));
    if (!r.valid) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r.cp == 0x2028 || r.cp == 0x2029) {
      flush();
      out += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  flush();
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_space(std::string_view s, size_t i) {
  while (i < s.size() && is_space(s[i])) ++i;
  return i;
}

// Copies the JSON string that starts at text[i] (a quote) and returns the index after it. Escapes
// stay as they are; the bytes between them get the escapes string() applies.
size_t copy_raw_string(std::string& out, std::string_view text, size_t i) {
  size_t end = i + 1;
  while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
  end = std::min(end, text.size());
  out.push_back('"');
  size_t k = i + 1;
  while (k < end) {
    const size_t esc = std::min(text.find('\\', k), end);
    append_string_body(out, text.substr(k, esc - k));
    const size_t n = std::min<size_t>(2, end - esc);
    out.append(text.substr(esc, n));
    k = esc + n;
  }
  if (end < text.size()) out.push_back('"');
  return end + 1;
}

}  // namespace

// Writer ------------------------------------------------------------------------------------------

Writer::Writer(int indent) : indent_(indent) { out_.reserve(256); }

void Writer::newline() { newline_at(static_cast<int>(stack_.size())); }

void Writer::newline_at(int depth) {
  out_.push_back('\n');
  out_.append(static_cast<size_t>(depth) * static_cast<size_t>(indent_), ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (top.count++ > 0) out_.push_back(',');
  if (indent_ > 0) newline();
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::number(int64_t n) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, res.ptr);
}

void Writer::number(uint64_t n) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, res.ptr);
}

void Writer::number(double d) {
  before_value();
  if (!std::isfinite(d)) {
    failed_ = true;
    out_ += "null";
    return;
  }
  out_ += format_double(d);
}

void Writer::string(std::string_view s) {
  before_value();
  out_.reserve(out_.size() + s.size() + 2);
  out_.push_back('"');
  append_string_body(out_, s);
  out_.push_back('"');
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back({true, 0});
}

void Writer::key(std::string_view k) {
  if (!stack_.empty()) {
    Level& top = stack_.back();
    if (top.count++ > 0) out_.push_back(',');
    if (indent_ > 0) newline();
  }
  out_.push_back('"');
  append_string_body(out_, k);
  out_ += indent_ > 0 ? "\": " : "\":";
  after_key_ = true;
}

void Writer::end_object() { close('}'); }

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back({false, 0});
}

void Writer::end_array() { close(']'); }

void Writer::close(char bracket) {
  if (stack_.empty()) return;
  const bool had_items = stack_.back().count > 0;
  stack_.pop_back();
  if (had_items && indent_ > 0) newline();
  out_.push_back(bracket);
}

// Copies JSON text token by token: blanks outside strings are dropped and, in the indented form,
// the layout of the writer is applied, so embedded text looks like the rest of the document.
// Inside strings the same characters as in string() are escaped.
void Writer::raw(std::string_view text) {
  before_value();
  if (skip_space(text, 0) == text.size()) {
    out_ += "null";
    return;
  }
  out_.reserve(out_.size() + text.size());
  const int base = static_cast<int>(stack_.size());
  int depth = 0;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (is_space(c)) {
      ++i;
      continue;
    }
    if (c == '"') {
      i = copy_raw_string(out_, text, i);
      continue;
    }
    if (c == '{' || c == '[') {
      out_.push_back(c);
      const size_t next = skip_space(text, i + 1);
      if (next < text.size() && (text[next] == '}' || text[next] == ']')) {
        out_.push_back(text[next]);
        i = next + 1;
        continue;
      }
      ++depth;
      if (indent_ > 0) newline_at(base + depth);
      ++i;
      continue;
    }
    if (c == '}' || c == ']') {
      if (depth > 0) --depth;
      if (indent_ > 0) newline_at(base + depth);
      out_.push_back(c);
      ++i;
      continue;
    }
    if (c == ',') {
      out_.push_back(',');
      if (indent_ > 0) newline_at(base + depth);
      ++i;
      continue;
    }
    if (c == ':') {
      out_ += indent_ > 0 ? ": " : ":";
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && !is_space(text[j]) &&
           std::string_view("{}[],:\"").find(text[j]) == std::string_view::npos)
      ++j;
    out_.append(text.substr(i, j - i));
    i = j;
  }
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  append_string_body(out, s);
  out.push_back('"');
  return out;
}

std::string format_double(double d) {
  if (!std::isfinite(d)) return "null";
  char buf[64];
  const double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, res.ptr);
    // to_chars writes at least two exponent digits ("1e-07"); the short form has none extra.
    const size_t e = s.find('e');
    if (e != std::string::npos && e + 3 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
    return s;
  }
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// Records ----------------------------------------------------------------------------------------

const Value* find_key(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto& members = obj.get_ref<const Value::object_t&>();
  if (auto it = members.find(key); it != members.end()) return &it->second;
  for (const auto& [k, v] : members) {
    // Keys match ignoring ASCII case only once no key matches exactly.
    if (text::ascii_equal_fold(k, key)) return &v;
  }
  return nullptr;
}

namespace {

std::string_view kind_name(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

std::string number_text(const Value& v) {
  if (v.is_number_float()) {
    // The text was a float ("1.0"); keep it recognisable as one in the message.
    std::string s = format_double(v.get<double>());
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
  }
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  return std::to_string(v.get<int64_t>());
}

std::string unmarshal_error(std::string_view what, std::string_view where, std::string_view want) {
  std::string msg = "json: cannot unmarshal ";
  msg += what;
  if (where.empty()) {
    msg += " into value";
  } else {
    msg += " into field \"";
    msg += where;
    msg += '"';
  }
  msg += " of type ";
  msg += want;
  return msg;
}

}  // namespace

std::string type_error(const Value& v, std::string_view where, std::string_view want) {
  return unmarshal_error(kind_name(v), where, want);
}

Status read_integer(const Value& v, long double lo, long double hi, int64_t& out_signed,
                    uint64_t& out_unsigned, bool want_unsigned, std::string_view where,
                    std::string_view type_name) {
  if (!v.is_number()) return fail(Errc::bad_input, type_error(v, where, type_name));
  auto out_of_range = [&] {
    return fail(Errc::bad_input, unmarshal_error("number " + number_text(v), where, type_name));
  };
  // A fraction or exponent makes a floating-point number, never an integer, even when whole.
  if (v.is_number_float()) return out_of_range();
  // long double holds every 64-bit integer exactly here, so the bounds compare exactly.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (static_cast<long double>(u) > hi) return out_of_range();
    if (want_unsigned)
      out_unsigned = u;
    else
      out_signed = static_cast<int64_t>(u);
    return {};
  }
  const int64_t s = v.get<int64_t>();
  const auto ls = static_cast<long double>(s);
  if (ls < lo || ls > hi) return out_of_range();
  if (want_unsigned)
    out_unsigned = static_cast<uint64_t>(s);
  else
    out_signed = s;
  return {};
}

void write_tree(Writer& w, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      w.null();
      return;
    case Value::value_t::boolean:
      w.boolean(v.get<bool>());
      return;
    case Value::value_t::number_integer:
      w.number(v.get<int64_t>());
      return;
    case Value::value_t::number_unsigned:
      w.number(v.get<uint64_t>());
      return;
    case Value::value_t::number_float:
      w.number(v.get<double>());
      return;
    case Value::value_t::string:
      w.string(v.get_ref<const std::string&>());
      return;
    case Value::value_t::array:
      w.begin_array();
      for (const auto& e : v) write_tree(w, e);
      w.end_array();
      return;
    case Value::value_t::object:
      // Object members are kept in a std::map, so they come out in ascending byte order.
      w.begin_object();
      for (const auto& [k, e] : v.get_ref<const Value::object_t&>()) {
        w.key(k);
        write_tree(w, e);
      }
      w.end_object();
      return;
    case Value::value_t::binary:
      w.null();
      return;
  }
}

// Reader -----------------------------------------------------------------------------------------

namespace {

constexpr size_t kMaxDepth = 512;

bool hex4(std::string_view s, size_t at, unsigned& out) {
  if (at + 4 > s.size()) return false;
  unsigned v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v |= static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
  }
  out = v;
  return true;
}

// True when text may hold a \u escape of a surrogate (cheap pre-check before the exact scan).
bool may_hold_surrogate_escape(std::string_view s) {
  for (size_t i = s.find("\\u"); i != std::string_view::npos; i = s.find("\\u", i + 2)) {
    if (i + 3 < s.size() && (s[i + 2] == 'd' || s[i + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(s[i + 3]) != std::string_view::npos)
      return true;
  }
  return false;
}

// Browsers and scripts cut strings between the halves of a surrogate pair; such an escape reads
// as U+FFFD rather than failing the whole document.
std::string replace_lone_surrogates(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_string = false;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (!in_string || c != '\\' || i + 1 >= s.size()) {
      if (c == '"') in_string = !in_string;
      out.push_back(c);
      ++i;
      continue;
    }
    unsigned hi = 0;
    if (s[i + 1] != 'u' || !hex4(s, i + 2, hi) || hi < 0xD800 || hi > 0xDFFF) {
      out.append(s.substr(i, 2));
      i += 2;
      continue;
    }
    unsigned lo = 0;
    if (hi <= 0xDBFF && i + 12 <= s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' &&
        hex4(s, i + 8, lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
      out.append(s.substr(i, 12));
      i += 12;
      continue;
    }
    out += "\\ufffd";
    i += 6;
  }
  return out;
}

std::string TooManyValues(size_t budget) {
  return "JSON holds more values than " + std::to_string(budget) + " (the most read here)";
}

// Builds the tree without recursion and refuses nesting deeper than kMaxDepth.
// With keys to keep, a top-level object holds only the members whose key equals one of them,
// exactly or ignoring ASCII case (all that a record's reader can look at); the others are read
// and checked like the rest of the text but never built.
class TreeBuilder {
 public:
  TreeBuilder(std::span<const std::string_view> keep, size_t max_values)
      : keep_(keep), values_left_(max_values) {}

  Value root;
  std::string error;
  size_t error_position = 0;
  bool over_budget = false;

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(Value::number_integer_t n) { return put(Value(n)); }
  bool number_unsigned(Value::number_unsigned_t n) { return put(Value(n)); }
  bool number_float(Value::number_float_t d, const std::string&) { return put(Value(d)); }
  bool string(std::string& s) { return skipping() || put(Value(std::move(s))); }
  bool binary(Value::binary_t&) { return put(Value(nullptr)); }
  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    if (skipped_depth_ > 0) return true;
    if (!keep_.empty() && stack_.size() == 1 && !Kept(k)) {
      skip_next_ = true;
      return true;
    }
    // operator[] reuses an existing member, so a repeated key keeps the last value.
    slot_ = &(*stack_.back())[std::move(k)];
    return true;
  }

  // Whether the next value read is built (false inside a member left out).
  bool builds_next() const { return skipped_depth_ == 0 && !skip_next_; }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    error_position = position;
    error = ex.what();
    return false;
  }

 private:
  Value* place(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Value* top = stack_.back();
    if (top->is_array()) {
      auto& items = top->get_ref<Value::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool Kept(std::string_view k) const {
    return std::any_of(keep_.begin(), keep_.end(),
                       [&](std::string_view want) { return text::ascii_equal_fold(k, want); });
  }
  // Whether the value now read belongs to a member left out; a scalar one ends the skip.
  bool skipping() {
    if (skipped_depth_ > 0) return true;
    return std::exchange(skip_next_, false);
  }
  bool put(Value v) {
    if (skipping()) return true;
    if (!Spend()) return false;
    place(std::move(v));
    return true;
  }
  // Each value built costs one of the budget; values left out cost nothing, being never built.
  bool Spend() {
    if (values_left_ > 0) {
      --values_left_;
      return true;
    }
    error = TooManyValues(budget_);
    error_position = 0;
    over_budget = true;
    return false;
  }
  bool open(Value v) {
    // Containers left out count towards the depth as the built ones do.
    if (stack_.size() + skipped_depth_ >= kMaxDepth) {
      error = "exceeded max depth";
      error_position = 0;
      return false;
    }
    if (skipped_depth_ > 0 || std::exchange(skip_next_, false)) {
      ++skipped_depth_;
      return true;
    }
    if (!Spend()) return false;
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    if (skipped_depth_ > 0) {
      --skipped_depth_;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  std::span<const std::string_view> keep_;
  size_t values_left_;
  const size_t budget_ = values_left_;
  std::vector<Value*> stack_;
  Value* slot_ = nullptr;
  bool skip_next_ = false;    // the next value is a left-out member's
  size_t skipped_depth_ = 0;  // containers open inside a left-out member
};

// The offset of the first byte at or after from that a JSON string cannot hold as it stands (a
// quote, a backslash or a control byte), or s.size(). Eight bytes are checked at a time: a brief
// of megabytes is one run.
size_t string_run_end(std::string_view s, size_t from) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto zero_byte = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  size_t i = from;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t v;
    std::memcpy(&v, s.data() + i, 8);
    const uint64_t stop = zero_byte(v ^ (kOnes * '"')) | zero_byte(v ^ (kOnes * '\\')) |
                          ((v - kOnes * 0x20) & ~v & kHigh);
    if (stop != 0) break;
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20) return i;
  }
  return i;
}

// What the quick reader made of a text.
enum class Quick {
  built,    // the value was read and built
  refused,  // the builder refused it (depth or budget): its error is the answer
  unsure,   // a fault, or a form this reader leaves alone: nlohmann's reader answers
};

// Reads the common case (valid JSON, already mended) without nlohmann's lexer, which takes a
// string byte by byte into two growing buffers: a brief of megabytes cost tens of milliseconds
// and as many copies. It gives the builder exactly the calls nlohmann's reader gives it, in the
// same order; whatever it is not sure of (any fault, a byte order mark, an integer past 64 bits, a
// number a double cannot hold) it leaves to that reader, whose answer and message stand. Bytes
// above 0x7F are not checked here: the text was made valid UTF-8 before.
class QuickReader {
 public:
  QuickReader(std::string_view in, TreeBuilder& builder) : in_(in), b_(builder) {}

  Quick read(bool whole) {
    enum class Want { value, key, after };
    std::vector<char> open;  // '{' or '[' for each container the reader is in
    Want want = Want::value;
    i_ = skip_space(in_, 0);
    for (;;) {
      switch (want) {
        case Want::value: {
          if (i_ >= in_.size()) return Quick::unsure;
          const char c = in_[i_];
          if (c == '{' || c == '[') {
            const bool object = c == '{';
            if (!(object ? b_.start_object(kUnknownSize) : b_.start_array(kUnknownSize))) {
              return Quick::refused;
            }
            i_ = skip_space(in_, i_ + 1);
            if (i_ < in_.size() && in_[i_] == (object ? '}' : ']')) {
              ++i_;
              if (!(object ? b_.end_object() : b_.end_array())) return Quick::refused;
              want = Want::after;
              break;
            }
            open.push_back(c);
            want = object ? Want::key : Want::value;
            break;
          }
          const Quick got = scalar();
          if (got != Quick::built) return got;
          want = Want::after;
          break;
        }
        case Want::key: {
          std::string key;
          if (i_ >= in_.size() || in_[i_] != '"' || !string(key, true)) return Quick::unsure;
          if (!b_.key(key)) return Quick::refused;
          i_ = skip_space(in_, i_);
          if (i_ >= in_.size() || in_[i_] != ':') return Quick::unsure;
          i_ = skip_space(in_, i_ + 1);
          want = Want::value;
          break;
        }
        case Want::after: {
          if (open.empty()) {
            if (!whole) return Quick::built;
            return skip_space(in_, i_) == in_.size() ? Quick::built : Quick::unsure;
          }
          i_ = skip_space(in_, i_);
          if (i_ >= in_.size()) return Quick::unsure;
          const char c = in_[i_];
          const bool object = open.back() == '{';
          if (c == ',') {
            i_ = skip_space(in_, i_ + 1);
            want = object ? Want::key : Want::value;
            break;
          }
          if (c != (object ? '}' : ']')) return Quick::unsure;
          ++i_;
          open.pop_back();
          if (!(object ? b_.end_object() : b_.end_array())) return Quick::refused;
          break;
        }
      }
    }
  }

 private:
  static constexpr size_t kUnknownSize = static_cast<size_t>(-1);

  bool literal(std::string_view word) {
    if (in_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  Quick scalar() {
    const char c = in_[i_];
    bool ok = true;
    if (c == '"') {
      std::string s;
      const bool build = b_.builds_next();
      if (!string(s, build)) return Quick::unsure;
      ok = b_.string(s);
    } else if (c == 't' || c == 'f' || c == 'n') {
      if (literal("true")) {
        ok = b_.boolean(true);
      } else if (literal("false")) {
        ok = b_.boolean(false);
      } else if (literal("null")) {
        ok = b_.null();
      } else {
        return Quick::unsure;
      }
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      return number();
    } else {
      return Quick::unsure;
    }
    return ok ? Quick::built : Quick::refused;
  }

  bool digit_at(size_t i) const { return i < in_.size() && in_[i] >= '0' && in_[i] <= '9'; }
  void skip_digits() {
    while (digit_at(i_)) ++i_;
  }

  // JSON's number grammar; an integer that fits 64 bits is one, as nlohmann reads it.
  Quick number() {
    const size_t start = i_;
    const bool negative = in_[i_] == '-';
    if (negative) ++i_;
    if (!digit_at(i_)) return Quick::unsure;
    if (in_[i_] == '0') {
      ++i_;
    } else {
      skip_digits();
    }
    bool fraction = false;
    if (i_ < in_.size() && in_[i_] == '.') {
      ++i_;
      if (!digit_at(i_)) return Quick::unsure;
      skip_digits();
      fraction = true;
    }
    if (i_ < in_.size() && (in_[i_] == 'e' || in_[i_] == 'E')) {
      ++i_;
      if (i_ < in_.size() && (in_[i_] == '+' || in_[i_] == '-')) ++i_;
      if (!digit_at(i_)) return Quick::unsure;
      skip_digits();
      fraction = true;
    }
    const char* first = in_.data() + start;
    const char* last = in_.data() + i_;
    bool ok = false;
    if (fraction) {
      double d = 0;
      const auto r = std::from_chars(first, last, d);
      if (r.ec != std::errc() || r.ptr != last || !std::isfinite(d)) return Quick::unsure;
      static const std::string kNoText;
      ok = b_.number_float(d, kNoText);
    } else if (negative) {
      int64_t n = 0;
      const auto r = std::from_chars(first, last, n);
      if (r.ec != std::errc() || r.ptr != last) return Quick::unsure;
      ok = b_.number_integer(n);
    } else {
      uint64_t n = 0;
      const auto r = std::from_chars(first, last, n);
      if (r.ec != std::errc() || r.ptr != last) return Quick::unsure;
      ok = b_.number_unsigned(n);
    }
    return ok ? Quick::built : Quick::refused;
  }

  // Reads the string that starts at in_[i_] (a quote) into out, or only checks it when build is
  // false; false on any fault.
  bool string(std::string& out, bool build) {
    size_t at = i_ + 1;
    size_t run = string_run_end(in_, at);
    if (run < in_.size() && in_[run] == '"') {  // no escape: one copy of the bytes
      if (build) out.assign(in_.data() + at, run - at);
      i_ = run + 1;
      return true;
    }
    for (;;) {
      if (build) out.append(in_.data() + at, run - at);
      if (run >= in_.size()) return false;
      const char c = in_[run];
      if (c == '"') break;
      if (c != '\\' || run + 1 >= in_.size()) return false;  // a control byte, or cut short
      const char e = in_[run + 1];
      size_t next = run + 2;
      char plain = 0;
      switch (e) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(in_, run + 2, cp)) return false;
          next = run + 6;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned lo = 0;
            if (next + 6 > in_.size() || in_[next] != '\\' || in_[next + 1] != 'u' ||
                !hex4(in_, next + 2, lo) || lo < 0xDC00 || lo > 0xDFFF) {
              return false;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            next += 6;
          }
          if (build) utf8::append(out, cp);
          break;
        }
        default:
          return false;
      }
      if (plain != 0 && build) out.push_back(plain);
      at = next;
      run = string_run_end(in_, at);
    }
    i_ = run + 1;
    return true;
  }

  std::string_view in_;
  TreeBuilder& b_;
  size_t i_ = 0;
};

// nlohmann's texts start with "[json.exception.parse_error.101] "; the tag means nothing to a
// caller.
std::string clean_parse_message(std::string msg) {
  if (msg.starts_with("[json.exception.")) {
    const size_t end = msg.find("] ");
    if (end != std::string::npos) msg.erase(0, end + 2);
  }
  return msg;
}

// The text the reader reads: invalid UTF-8 and lone surrogate escapes mended into a copy, else
// the text itself.
std::string_view mended(std::string_view text, std::string& copy) {
  std::string_view in = text;
  if (!utf8::valid(in)) {
    copy = utf8::to_valid(in);
    in = copy;
  }
  if (may_hold_surrogate_escape(in)) {
    copy = replace_lone_surrogates(in);
    in = copy;
  }
  return in;
}

// The first value of in (already mended); with whole, only white space may follow it.
Result<Value> parse_mended(std::string_view in, bool whole, std::span<const std::string_view> keep,
                           size_t max_values) {
  if (skip_space(in, 0) == in.size()) return fail(Errc::bad_input, "unexpected end of JSON input");
  // The reader takes a NUL byte for the end of the text, which would hide what follows it; no
  // JSON text holds one anywhere.
  if (whole && in.find('\0') != std::string_view::npos) {
    return fail(Errc::bad_input, "invalid character '\\x00' in JSON text");
  }
  {
    TreeBuilder quick(keep, max_values);
    switch (QuickReader(in, quick).read(whole)) {
      case Quick::built:
        return std::move(quick.root);
      case Quick::refused:
        return fail(Errc::bad_input, std::move(quick.error));
      case Quick::unsure:
        break;
    }
  }
  TreeBuilder builder(keep, max_values);
  try {
    const bool ok = Value::sax_parse(in.data(), in.data() + in.size(), &builder,
                                     Value::input_format_t::json, /*strict=*/whole);
    if (ok && builder.error.empty()) return std::move(builder.root);
  } catch (const std::exception& e) {
    return fail(Errc::bad_input, clean_parse_message(e.what()));
  }
  if (builder.over_budget) return fail(Errc::bad_input, std::move(builder.error));
  if (builder.error.empty()) return fail(Errc::bad_input, "invalid JSON input");
  // The reader counts one past the end when the text stops inside a value.
  if (builder.error_position > in.size()) {
    return fail(Errc::bad_input, "unexpected end of JSON input");
  }
  return fail(Errc::bad_input, clean_parse_message(std::move(builder.error)));
}

Result<Value> parse_text(std::string_view text, bool whole, std::span<const std::string_view> keep,
                         size_t max_values) {
  std::string copy;
  return parse_mended(mended(text, copy), whole, keep, max_values);
}

// The index after the string that starts at s[i] (a quote), in text the reader has accepted.
size_t skip_string(std::string_view s, size_t i) {
  for (++i; i < s.size() && s[i] != '"'; i += s[i] == '\\' ? 2 : 1) {
  }
  return std::min(i + 1, s.size());
}

// The index after the value that starts at s[i], in text the reader has accepted.
size_t skip_value(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skip_string(s, i);
  if (s[i] != '{' && s[i] != '[') {
    while (i < s.size() && !is_space(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
    return i;
  }
  size_t depth = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      i = skip_string(s, i);
      continue;
    }
    ++i;
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i;
    }
  }
  return i;
}

}  // namespace

Result<ObjectText> ObjectText::read(std::string_view text, bool whole,
                                    std::span<const std::string_view> keep, size_t max_values) {
  ObjectText out;
  std::string_view in = mended(text, out.copy_);
  out.text_ = out.copy_.empty() ? text : std::string_view();
  auto kept = parse_mended(in, whole, keep, max_values);
  if (!kept) return std::unexpected(kept.error());
  size_t i = skip_space(in, 0);
  if (kept->is_null()) return out;  // no members, as a record reads null
  if (in[i] != '{') return fail(Errc::bad_input, type_error(*kept, "", "object"));
  out.kept_ = std::move(*kept);
  i = skip_space(in, i + 1);
  while (i < in.size() && in[i] == '"') {
    const size_t key_end = skip_string(in, i);
    // Keys are few and short beside the values: each is read by the reader itself.
    auto key = Value::parse(in.substr(i, key_end - i));
    i = skip_space(in, key_end) + 1;  // past the colon
    i = skip_space(in, i);
    const size_t end = skip_value(in, i);
    // A key given twice keeps its last value, as the tree does. Each member found costs one of
    // the budget too: an object of many small members is a large table.
    out.members_[key.get<std::string>()] = {i, end - i};
    if (out.members_.size() > max_values) return fail(Errc::bad_input, TooManyValues(max_values));
    i = skip_space(in, end);
    if (i < in.size() && in[i] == ',') i = skip_space(in, i + 1);
  }
  return out;
}

std::string_view ObjectText::text() const {
  return copy_.empty() ? text_ : std::string_view(copy_);
}

std::optional<std::string_view> ObjectText::member(std::string_view key) const {
  auto it = members_.find(key);
  if (it == members_.end()) return std::nullopt;
  return text().substr(it->second.first, it->second.second);
}

std::optional<std::string_view> ObjectText::member_folded(std::string_view key) const {
  if (auto exact = member(key)) return exact;
  for (const auto& [k, at] : members_) {
    if (text::ascii_equal_fold(k, key)) return text().substr(at.first, at.second);
  }
  return std::nullopt;
}

std::vector<std::pair<std::string_view, std::string_view>> ObjectText::members() const {
  std::vector<std::pair<std::string_view, std::string_view>> all;
  all.reserve(members_.size());
  for (const auto& [k, at] : members_) all.emplace_back(k, text().substr(at.first, at.second));
  return all;
}

void for_each_item(std::string_view array_text,
                   const std::function<bool(std::string_view item)>& each) {
  size_t i = skip_space(array_text, 0);
  if (i >= array_text.size() || array_text[i] != '[') return;
  i = skip_space(array_text, i + 1);
  while (i < array_text.size() && array_text[i] != ']') {
    const size_t end = skip_value(array_text, i);
    if (!each(array_text.substr(i, end - i))) return;
    i = skip_space(array_text, end);
    if (i < array_text.size() && array_text[i] == ',') i = skip_space(array_text, i + 1);
  }
}

Result<Value> parse(std::string_view text, size_t max_values) {
  return parse_text(text, /*whole=*/false, {}, max_values);
}

Result<Value> parse_whole(std::string_view text, size_t max_values) {
  return parse_text(text, /*whole=*/true, {}, max_values);
}

Result<Value> parse_keeping(std::string_view text, bool whole,
                            std::span<const std::string_view> keys, size_t max_values) {
  return parse_text(text, whole, keys, max_values);
}

}  // namespace ludra::json
