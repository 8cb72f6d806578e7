#include "cli/task_list.h"

#include <array>
#include <cstdint>
#include <limits>

#include "base/utf8.h"

namespace ludra::cli {

namespace {

// What a parse of one value made of the bytes: the value, a need for more, or a refusal.
using Got = int;
constexpr Got kDone = 0, kMore = 1, kRefuse = 2;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void SkipSpace(std::string_view s, size_t& i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
}

// The literal "null" at i.
Got Null(std::string_view s, size_t& i) {
  constexpr std::string_view kNull = "null";
  size_t have = std::min(kNull.size(), s.size() - i);
  if (s.substr(i, have) != kNull.substr(0, have)) return kRefuse;
  if (have < kNull.size()) return kMore;
  i += kNull.size();
  return kDone;
}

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

// A JSON string at i (s[i] is the opening quote). Lone surrogates and invalid UTF-8, which the
// ordinary reader replaces, are refused.
Got String(std::string_view s, size_t& i, std::string& out) {
  out.clear();
  size_t j = i + 1;
  uint8_t high = 0;  // kHigh once a byte beyond ASCII was seen: the text's UTF-8 is checked
  for (;;) {
    size_t k = j;
    for (uint8_t kind;
         k < s.size() && (kind = kByteKinds[static_cast<unsigned char>(s[k])]) != kStop; ++k) {
      high |= kind;
    }
    if (k >= s.size()) return kMore;
    out.append(s.data() + j, k - j);
    char c = s[k];
    if (c == '"') {
      j = k + 1;
      break;
    }
    if (c != '\\') return kRefuse;  // a raw control character
    if (k + 1 >= s.size()) return kMore;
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
        if (k + 6 > s.size()) return kMore;
        int32_t cp = Hex4(s, k + 2);
        if (cp < 0) return kRefuse;
        j = k + 6;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return kRefuse;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (k + 12 > s.size()) return kMore;
          if (s[k + 6] != '\\' || s[k + 7] != 'u') return kRefuse;
          int32_t low = Hex4(s, k + 8);
          if (low < 0xDC00 || low > 0xDFFF) return kRefuse;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          j = k + 12;
        }
        utf8::append(out, static_cast<char32_t>(cp));
        break;
      }
      default:
        return kRefuse;
    }
  }
  if (high != 0 && !utf8::valid(out)) return kRefuse;
  i = j;
  return kDone;
}

// An integer at i: JSON's form without fraction or exponent, within 64 bits.
Got Integer(std::string_view s, size_t& i, int64_t& out) {
  size_t k = i;
  bool negative = k < s.size() && s[k] == '-';
  if (negative) ++k;
  size_t first = k;
  uint64_t v = 0;
  const uint64_t limit =
      negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  while (k < s.size() && s[k] >= '0' && s[k] <= '9') {
    uint64_t d = static_cast<uint64_t>(s[k] - '0');
    if (v > (limit - d) / 10) return kRefuse;
    v = v * 10 + d;
    ++k;
  }
  if (k >= s.size()) return kMore;  // the number may go on in the next piece
  if (k == first) return kRefuse;
  if (s[first] == '0' && k - first > 1) return kRefuse;
  if (s[k] == '.' || s[k] == 'e' || s[k] == 'E') return kRefuse;
  out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  i = k;
  return kDone;
}

// A list of texts, or null for an absent one.
Got Texts(std::string_view s, size_t& i, records::StrList& out) {
  if (s[i] == 'n') return Null(s, i);
  if (s[i] != '[') return kRefuse;
  std::vector<std::string> items;
  size_t k = i + 1;
  SkipSpace(s, k);
  if (k >= s.size()) return kMore;
  if (s[k] != ']') {
    for (;;) {
      if (s[k] != '"') return kRefuse;
      std::string item;
      if (Got st = String(s, k, item); st != kDone) return st;
      items.push_back(std::move(item));
      SkipSpace(s, k);
      if (k >= s.size()) return kMore;
      if (s[k] == ']') break;
      if (s[k] != ',') return kRefuse;
      ++k;
      SkipSpace(s, k);
      if (k >= s.size()) return kMore;
    }
  }
  out = records::StrList(std::move(items));
  i = k + 1;
  return kDone;
}

enum class Kind { text, integer, texts };

struct Key {
  std::string_view name;
  Kind kind;
};

// The record's keys, in its field order.
constexpr Key kKeys[] = {
    {"id", Kind::text},           {"brief", Kind::text},          {"type", Kind::text},
    {"priority", Kind::integer},  {"requiredCaps", Kind::texts},  {"pipeline", Kind::text},
    {"status", Kind::text},       {"assignedWorker", Kind::text}, {"deps", Kind::texts},
    {"contextRefs", Kind::texts}, {"resultRef", Kind::text},      {"created", Kind::integer},
    {"updated", Kind::integer},   {"project", Kind::text},
};

std::string* TextField(records::Task& t, size_t key) {
  switch (key) {
    case 0:
      return &t.id;
    case 1:
      return &t.brief;
    case 2:
      return &t.type;
    case 5:
      return &t.pipeline;
    case 6:
      return &t.status;
    case 7:
      return &t.assigned_worker;
    case 10:
      return &t.result_ref;
    default:
      return &t.project;
  }
}

int64_t* IntegerField(records::Task& t, size_t key) {
  switch (key) {
    case 3:
      return &t.priority;
    case 11:
      return &t.created;
    default:
      return &t.updated;
  }
}

records::StrList* TextsField(records::Task& t, size_t key) {
  switch (key) {
    case 4:
      return &t.required_caps;
    case 8:
      return &t.deps;
    default:
      return &t.context_refs;
  }
}

// One task object at i (s[i] is '{'). Each key once, exactly as the record spells it.
Got Object(std::string_view s, size_t& i, records::Task& t) {
  size_t k = i + 1;
  SkipSpace(s, k);
  if (k >= s.size()) return kMore;
  uint32_t seen = 0;
  size_t expected = 0;
  if (s[k] != '}') {
    for (;;) {
      if (s[k] != '"') return kRefuse;
      size_t end = s.find('"', k + 1);
      if (end == std::string_view::npos) return kMore;
      std::string_view name = s.substr(k + 1, end - k - 1);
      // The coordinator writes the keys in the record's order: the next one is tried first.
      size_t key = std::size(kKeys);
      if (expected < std::size(kKeys) && kKeys[expected].name == name) {
        key = expected;
      } else {
        for (size_t n = 0; n < std::size(kKeys); ++n) {
          if (kKeys[n].name == name) key = n;
        }
      }
      expected = key + 1;
      if (key == std::size(kKeys) || (seen & (1u << key)) != 0) return kRefuse;
      seen |= 1u << key;
      k = end + 1;
      SkipSpace(s, k);
      if (k >= s.size()) return kMore;
      if (s[k] != ':') return kRefuse;
      ++k;
      SkipSpace(s, k);
      if (k >= s.size()) return kMore;
      Got st = kRefuse;
      switch (kKeys[key].kind) {
        case Kind::text:
          if (s[k] == '"') st = String(s, k, *TextField(t, key));
          break;
        case Kind::integer:
          st = Integer(s, k, *IntegerField(t, key));
          break;
        case Kind::texts:
          st = Texts(s, k, *TextsField(t, key));
          break;
      }
      if (st != kDone) return st;
      SkipSpace(s, k);
      if (k >= s.size()) return kMore;
      if (s[k] == '}') break;
      if (s[k] != ',') return kRefuse;
      ++k;
      SkipSpace(s, k);
      if (k >= s.size()) return kMore;
    }
  }
  i = k + 1;
  return kDone;
}

}  // namespace

TaskListDecoder::Step TaskListDecoder::Advance(std::string_view s, size_t& i) {
  SkipSpace(s, i);
  if (i >= s.size()) return Step::more;
  auto result = [](int st) {
    return st == kDone ? Step::done : st == kMore ? Step::more : Step::refuse;
  };
  switch (state_) {
    case State::start:
      if (s[i] == '[') {
        ++i;
        state_ = State::first;
        return Step::done;
      }
      if (s[i] == 'n') {
        Step st = result(Null(s, i));
        if (st == Step::done) state_ = State::after;
        return st;
      }
      return Step::refuse;
    case State::first:
    case State::element: {
      if (state_ == State::first && s[i] == ']') {
        ++i;
        state_ = State::after;
        return Step::done;
      }
      if (s[i] != '{') return Step::refuse;
      records::Task t;
      Step st = result(Object(s, i, t));
      if (st == Step::done) {
        on_task_(std::move(t));
        state_ = State::next;
      }
      return st;
    }
    case State::next:
      if (s[i] == ',') {
        ++i;
        state_ = State::element;
        return Step::done;
      }
      if (s[i] == ']') {
        ++i;
        state_ = State::after;
        return Step::done;
      }
      return Step::refuse;
    case State::after:
      return Step::refuse;  // anything but white space after the list
  }
  return Step::refuse;
}

void TaskListDecoder::Feed(std::string_view piece) {
  if (refused_) return;
  // A piece is read where it lies; only the bytes of a step it leaves unfinished are kept.
  const bool held = !pending_.empty();
  if (held) pending_.append(piece);
  std::string_view s = held ? std::string_view(pending_) : piece;
  size_t i = 0;
  for (;;) {
    Step st = Advance(s, i);
    if (st == Step::refuse) {
      refused_ = true;
      pending_.clear();
      return;
    }
    // i stops where an unfinished step began; it starts over with the next piece.
    if (st == Step::more) break;
  }
  if (held) {
    pending_.erase(0, i);
  } else {
    pending_.assign(s.substr(i));
  }
}

}  // namespace ludra::cli
