// Reading the coordinator's answers straight into records, without building a JSON tree first.
//
// The reader knows one form only, the plain one the coordinator writes: each record an object with
// the record's own keys (each at most once, spelt exactly as its field table spells them), texts
// in valid UTF-8, integers without fraction or exponent and within their type. Anything else (a
// key in another case, an unknown key, a null where a text or record stands, a lone surrogate, a
// syntax error, a JSON tree field) makes it refuse, and the caller reads the whole text with the
// ordinary reader instead, which gives the same records or its own error. The list decoder takes
// its text in pieces, as it arrives, and hands each record on once its text is complete.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace ludra::cli {

namespace scan {

// What a read of one value made of the bytes at i: the value (i moved past it), a need for more
// text (the value may go on beyond the end), or a refusal.
enum class Got { done, more, refuse };

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline void SkipSpace(std::string_view s, size_t& i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
}

// After a member of an array or object: on `close` (closed, k left on it), or past the comma and
// the space after it, on the next member.
inline Got AfterMember(std::string_view s, size_t& k, char close, bool& closed) {
  SkipSpace(s, k);
  if (k >= s.size()) return Got::more;
  closed = s[k] == close;
  if (closed) return Got::done;
  if (s[k] != ',') return Got::refuse;
  ++k;
  SkipSpace(s, k);
  return k >= s.size() ? Got::more : Got::done;
}

// The members of the array or object at i (s[i] opens it, closer ends it), each read by
// member(k) from its first byte on; i moves past the closer once all are read.
template <class Member>
Got Members(std::string_view s, size_t& i, char closer, Member&& member) {
  size_t k = i + 1;
  SkipSpace(s, k);
  if (k >= s.size()) return Got::more;
  if (s[k] != closer) {
    for (;;) {
      if (Got st = member(k); st != Got::done) return st;
      bool closed = false;
      if (Got st = AfterMember(s, k, closer, closed); st != Got::done) return st;
      if (closed) break;
    }
  }
  i = k + 1;
  return Got::done;
}

// After an object's key: past the colon and the space after it, on the value.
inline Got AfterKey(std::string_view s, size_t& k) {
  SkipSpace(s, k);
  if (k >= s.size()) return Got::more;
  if (s[k] != ':') return Got::refuse;
  ++k;
  SkipSpace(s, k);
  return k >= s.size() ? Got::more : Got::done;
}

// The literal word ("null", "true", "false") at i.
Got Literal(std::string_view s, size_t& i, std::string_view word);
// A JSON string at i (s[i] is the opening quote), its escapes decoded.
Got String(std::string_view s, size_t& i, std::string& out);
// String without keeping the text: the same outcome, and i moved as far.
Got SkipString(std::string_view s, size_t& i);
// An integer at i within [lo, hi]: JSON's form without fraction or exponent.
Got Integer(std::string_view s, size_t& i, int64_t lo, uint64_t hi, bool& negative,
            uint64_t& magnitude);
// Any JSON number at i, as the ordinary reader turns it into a double.
Got Double(std::string_view s, size_t& i, double& out);

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<json::List<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V>
struct IsMap<json::Map<V>> : std::true_type {};
template <class T>
struct IsStdMap : std::false_type {};
template <class V>
struct IsStdMap<std::map<std::string, V>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Whether the reader reads T at all: other types (a JSON tree, raw JSON text) are always refused.
template <class T>
constexpr bool Readable();

template <class T>
constexpr bool FieldsReadable() {
  return std::apply(
      [](const auto&... f) {
        return (Readable<std::remove_cvref_t<decltype(std::declval<T&>().*(f.member))>>() && ...);
      },
      T::json_fields());
}

template <class T>
constexpr bool Readable() {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                std::is_same_v<T, double>) {
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    return true;
  } else if constexpr (IsList<T>::value || IsVector<T>::value || IsOptional<T>::value) {
    return Readable<typename T::value_type>();
  } else if constexpr (IsMap<T>::value || IsStdMap<T>::value) {
    return Readable<typename T::mapped_type>();
  } else if constexpr (json::Record<T>) {
    return FieldsReadable<T>();
  } else {
    return false;
  }
}

// Whether T is a list of records the reader reads.
template <class T>
constexpr bool ListOfRecords() {
  if constexpr (IsVector<T>::value || IsList<T>::value) {
    if constexpr (json::Record<typename T::value_type>) {
      return Readable<typename T::value_type>();
    }
  }
  return false;
}

template <class T>
Got Value(std::string_view s, size_t& i, T& out);
// Value without keeping the value: the same outcome, and i moved as far.
template <class T>
Got Skip(std::string_view s, size_t& i);

// A set of a record's fields, bit k for the k-th of its field table.
inline constexpr uint64_t kAllFields = ~uint64_t{0};

// The elements of an array at i (s[i] is '[') into items. With the whole answer in s, room for
// as many elements as the text seems to hold is made once the first is read, so that a long list
// is neither moved nor its memory touched twice as it grows.
template <class T>
Got Array(std::string_view s, size_t& i, std::vector<T>& items, bool whole_answer = false) {
  return Members(s, i, ']', [&](size_t& k) {
    const size_t begin = k;
    // Read in place: on anything but success the caller drops the whole list.
    if (Got st = Value(s, k, items.emplace_back()); st != Got::done) return st;
    if (whole_answer && items.size() == 1) {
      const size_t rest = (s.size() - k) / (k - begin + 1);
      items.reserve(1 + rest + rest / 8);
    }
    return Got::done;
  });
}

// The members of an object at i (s[i] is '{') into m; a key given twice is refused.
template <class V>
Got Object(std::string_view s, size_t& i, std::map<std::string, V>& m) {
  return Members(s, i, '}', [&](size_t& k) {
    if (s[k] != '"') return Got::refuse;
    std::string key;
    if (Got st = String(s, k, key); st != Got::done) return st;
    if (Got st = AfterKey(s, k); st != Got::done) return st;
    V v{};
    if (Got st = Value(s, k, v); st != Got::done) return st;
    if (!m.emplace(std::move(key), std::move(v)).second) return Got::refuse;
    return Got::done;
  });
}

// A key of up to seven bytes and its closing quote as the low bytes of a word (the first byte
// lowest); mask 0 for a longer key.
struct KeyWord {
  uint64_t word = 0;
  uint64_t mask = 0;
};

constexpr KeyWord MakeKeyWord(std::string_view key) {
  KeyWord k;
  if (key.size() >= 8) return k;
  for (size_t b = 0; b <= key.size(); ++b) {
    const uint64_t byte = b < key.size() ? static_cast<unsigned char>(key[b]) : uint64_t{'"'};
    k.word |= byte << (8 * b);
    k.mask |= uint64_t{0xFF} << (8 * b);
  }
  return k;
}

// Whether the key's text and then a closing quote stand at i: one compare of a word for a short
// key, a short loop otherwise, without a call.
inline bool KeyAt(std::string_view s, size_t i, std::string_view key, KeyWord short_key) {
  if constexpr (std::endian::native == std::endian::little) {
    if (short_key.mask != 0 && i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      return (word & short_key.mask) == short_key.word;
    }
  }
  if (i + key.size() >= s.size() || s[i + key.size()] != '"') return false;
  for (size_t k = 0; k < key.size(); ++k) {
    if (s[i + k] != key[k]) return false;
  }
  return true;
}

template <class T>
inline constexpr auto kFields = T::json_fields();

template <class T>
inline constexpr auto kKeys = std::apply(
    [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
    kFields<T>);

template <class T>
inline constexpr auto kKeyWords = std::apply(
    [](const auto&... f) { return std::array<KeyWord, sizeof...(f)>{MakeKeyWord(f.key)...}; },
    kFields<T>);

template <class T, size_t I>
using FieldType =
    std::remove_cvref_t<decltype(std::declval<T&>().*(std::get<I>(kFields<T>).member))>;

template <class T, size_t... I>
Got Field(std::string_view s, size_t& i, T& out, size_t key, bool keep, std::index_sequence<I...>) {
  Got st = Got::refuse;
  (void)((key == I && (st = keep ? Value(s, i, out.*(std::get<I>(kFields<T>).member))
                                 : Skip<FieldType<T, I>>(s, i),
                       true)) ||
         ...);
  return st;
}

template <class A, class B>
constexpr bool SameMember(A a, B b) {
  if constexpr (std::is_same_v<A, B>) {
    return a == b;
  } else {
    return false;
  }
}

template <class M>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
  using type = C;
};

template <class T, auto Member, size_t... I>
constexpr size_t FieldIndex(std::index_sequence<I...>) {
  size_t at = sizeof...(I);
  ((at = SameMember(std::get<I>(kFields<T>).member, Member) ? I : at), ...);
  return at;
}

template <class T, auto Member>
constexpr uint64_t FieldBit() {
  constexpr size_t at = FieldIndex<T, Member>(std::make_index_sequence<kKeys<T>.size()>{});
  static_assert(at < kKeys<T>.size(), "a member that is not in the record's field table");
  return uint64_t{1} << at;
}

// The set of fields the members are: Fields<&Fact::key, &Fact::value>().
template <auto First, auto... Rest>
constexpr uint64_t Fields() {
  using T = typename MemberOf<decltype(First)>::type;
  return (FieldBit<T, First>() | ... | FieldBit<T, Rest>());
}

// The fields in set back at the values a new record has; the room of their texts and lists is
// kept.
template <class T>
void ResetFields(T& out, uint64_t set) {
  static const T kFresh{};
  [&]<size_t... I>(std::index_sequence<I...>) {
    constexpr auto& fields = kFields<T>;
    ((set >> I & 1
          ? (void)(out.*(std::get<I>(fields).member) = kFresh.*(std::get<I>(fields).member))
          : (void)0),
     ...);
  }
  (std::make_index_sequence<kKeys<T>.size()>{});
}

// A record's object at i (s[i] is '{'), read into the fields of out it names that are in keep; the
// others are only checked. seen, when given, gets the fields the text named, even when the read
// did not end.
template <class T>
Got Record(std::string_view s, size_t& i, T& out, uint64_t keep = kAllFields,
           uint64_t* seen_out = nullptr) {
  constexpr auto& keys = kKeys<T>;
  constexpr size_t n = keys.size();
  static_assert(n <= 64, "a record of more than 64 fields");
  uint64_t seen = 0;
  size_t expected = 0;
  return Members(s, i, '}', [&](size_t& k) {
    if (s[k] != '"') return Got::refuse;
    // The coordinator writes the keys in the field table's order: the next one is tried first,
    // in place. A key with an escape in it matches no field and is refused.
    size_t key = n, end = 0;
    if (expected < n && KeyAt(s, k + 1, keys[expected], kKeyWords<T>[expected])) {
      key = expected;
      end = k + 1 + keys[expected].size();
    } else {
      end = s.find('"', k + 1);
      if (end == std::string_view::npos) return Got::more;
      std::string_view name = s.substr(k + 1, end - k - 1);
      for (size_t f = 0; f < n; ++f) {
        if (keys[f] == name) key = f;
      }
    }
    if (key == n || (seen & (uint64_t{1} << key)) != 0) return Got::refuse;
    seen |= uint64_t{1} << key;
    if (seen_out != nullptr) *seen_out = seen;
    expected = key + 1;
    k = end + 1;
    if (Got st = AfterKey(s, k); st != Got::done) return st;
    return Field(s, k, out, key, (keep >> key & 1) != 0, std::make_index_sequence<n>{});
  });
}

// One value at i (not white space) into out, with the ordinary reader's meaning of null where the
// plain form holds one: an absent list or map, an empty optional.
template <class T>
Got Value(std::string_view s, size_t& i, T& out) {
  const char c = s[i];
  if constexpr (std::is_same_v<T, std::string>) {
    if (c != '"') return Got::refuse;
    return String(s, i, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (c == 't') {
      Got st = Literal(s, i, "true");
      if (st == Got::done) out = true;
      return st;
    }
    if (c == 'f') {
      Got st = Literal(s, i, "false");
      if (st == Got::done) out = false;
      return st;
    }
    return Got::refuse;
  } else if constexpr (std::is_same_v<T, double>) {
    return Double(s, i, out);
  } else if constexpr (std::is_integral_v<T>) {
    bool negative = false;
    uint64_t magnitude = 0;
    Got st = Integer(s, i, static_cast<int64_t>(std::numeric_limits<T>::min()),
                     static_cast<uint64_t>(std::numeric_limits<T>::max()), negative, magnitude);
    if (st == Got::done) out = negative ? static_cast<T>(0 - magnitude) : static_cast<T>(magnitude);
    return st;
  } else if constexpr (IsList<T>::value || IsVector<T>::value) {
    if (c == 'n') {
      Got st = Literal(s, i, "null");
      if (st == Got::done) {
        if constexpr (IsList<T>::value) {
          out.set_absent();
        } else {
          out.clear();
        }
      }
      return st;
    }
    if (c != '[') return Got::refuse;
    // The list's own room is used again (a record read over and over keeps it).
    std::vector<typename T::value_type> items(
        std::move(static_cast<std::vector<typename T::value_type>&>(out)));
    items.clear();
    Got st = Array(s, i, items);
    if (st == Got::done) out = T(std::move(items));  // a list read so is present, even when empty
    return st;
  } else if constexpr (IsMap<T>::value || IsStdMap<T>::value) {
    if (c == 'n') {
      Got st = Literal(s, i, "null");
      if (st == Got::done) {
        if constexpr (IsMap<T>::value) {
          out.set_absent();
        } else {
          out.clear();
        }
      }
      return st;
    }
    if (c != '{') return Got::refuse;
    std::map<std::string, typename T::mapped_type> m;
    Got st = Object(s, i, m);
    if (st == Got::done) {
      if constexpr (IsMap<T>::value) {
        out = T::Empty();
        out.insert(std::make_move_iterator(m.begin()), std::make_move_iterator(m.end()));
      } else {
        out = std::move(m);
      }
    }
    return st;
  } else if constexpr (IsOptional<T>::value) {
    if (c == 'n') {
      Got st = Literal(s, i, "null");
      if (st == Got::done) out.reset();
      return st;
    }
    typename T::value_type v{};
    if (out) v = *out;
    Got st = Value(s, i, v);
    if (st == Got::done) out = std::move(v);
    return st;
  } else if constexpr (json::Record<T>) {
    if (c != '{') return Got::refuse;
    return Record(s, i, out);
  } else {
    return Got::refuse;
  }
}

// Array without keeping the elements.
template <class T>
Got SkipArray(std::string_view s, size_t& i) {
  return Members(s, i, ']', [&](size_t& k) { return Skip<T>(s, k); });
}

// Object without keeping the members. Keys are compared as they stand in the text; an object with
// an escaped key or with many keys is read whole instead, to tell keys given twice.
template <class V>
Got SkipObject(std::string_view s, size_t& i) {
  constexpr size_t kMaxKeys = 16;
  std::array<std::string_view, kMaxKeys> keys;
  size_t count = 0;
  bool read_whole = false;
  Got st = Members(s, i, '}', [&](size_t& k) {
    if (s[k] != '"') return Got::refuse;
    const size_t begin = k;
    if (Got st = SkipString(s, k); st != Got::done) return st;
    const std::string_view key = s.substr(begin + 1, k - begin - 2);
    if (count == kMaxKeys || key.find('\\') != std::string_view::npos) {
      read_whole = true;
      return Got::refuse;
    }
    for (size_t n = 0; n < count; ++n) {
      if (keys[n] == key) return Got::refuse;
    }
    keys[count++] = key;
    if (Got st = AfterKey(s, k); st != Got::done) return st;
    return Skip<V>(s, k);
  });
  if (!read_whole) return st;
  std::map<std::string, V> whole;
  return Object(s, i, whole);
}

template <class T>
Got Skip(std::string_view s, size_t& i) {
  const char c = s[i];
  if constexpr (std::is_same_v<T, std::string>) {
    if (c != '"') return Got::refuse;
    return SkipString(s, i);
  } else if constexpr (IsList<T>::value || IsVector<T>::value) {
    if (c == 'n') return Literal(s, i, "null");
    if (c != '[') return Got::refuse;
    return SkipArray<typename T::value_type>(s, i);
  } else if constexpr (IsMap<T>::value || IsStdMap<T>::value) {
    if (c == 'n') return Literal(s, i, "null");
    if (c != '{') return Got::refuse;
    return SkipObject<typename T::mapped_type>(s, i);
  } else if constexpr (IsOptional<T>::value) {
    if (c == 'n') return Literal(s, i, "null");
    return Skip<typename T::value_type>(s, i);
  } else if constexpr (json::Record<T>) {
    if (c != '{') return Got::refuse;
    T ignored{};
    return Record(s, i, ignored, 0);
  } else {
    T ignored{};  // a number or a truth value costs nothing to keep
    return Value(s, i, ignored);
  }
}

}  // namespace scan

// Decodes a list of records (one array of objects, or null) piece by piece, handing each record
// on as soon as its text is complete.
template <class T>
class ListDecoder {
 public:
  using OnItem = std::function<void(T&&)>;

  // Each record is handed on in one record kept for the purpose and read over and over: only the
  // fields in keep are read into it (the others are checked and left as a new record has them),
  // and on_item may move from those.
  explicit ListDecoder(OnItem on_item, uint64_t keep = scan::kAllFields)
      : on_item_(std::move(on_item)), keep_(keep) {}
  // Each record is read in place at the end of into.
  explicit ListDecoder(std::vector<T>* into) : into_(into) {}

  // The next piece of the text; does nothing once refused.
  void Feed(std::string_view piece) {
    if (refused_) return;
    // A piece is read where it lies; only the bytes of a step it leaves unfinished are kept.
    const bool held = !pending_.empty();
    if (held) pending_.append(piece);
    std::string_view s = held ? std::string_view(pending_) : piece;
    size_t i = 0;
    Run(s, i);
    if (refused_) {
      pending_.clear();
    } else if (held) {
      pending_.erase(0, i);
    } else {
      pending_.assign(s.substr(i));
    }
  }

  // For a caller that keeps the whole text anyway: text is all of it received so far (each call's
  // begins with the last one's), and the decoder reads on where it stopped, copying nothing. An
  // unfinished record is tried again only once the text after its start has doubled, so a long
  // one arriving in many pieces is not read over and over; end reads whatever is left.
  void Continue(std::string_view text, bool end = false) {
    if (refused_ || (!end && text.size() < retry_at_)) return;
    size_t i = at_;
    Run(text, i);
    at_ = i;
    retry_at_ = text.size() + (text.size() - i);
  }

  // Whether the text so far is one whole list, followed by nothing but white space: every record
  // in it has been handed on.
  bool Whole() const { return !refused_ && state_ == State::after; }
  bool Refused() const { return refused_; }
  // Whether the list was null rather than an array.
  bool Absent() const { return absent_; }

 private:
  enum class State { start, first, next, element, after };

  // Takes the steps s holds from i on; i stops where an unfinished step began.
  void Run(std::string_view s, size_t& i) {
    for (;;) {
      scan::Got st = Advance(s, i);
      if (st == scan::Got::refuse) refused_ = true;
      if (st != scan::Got::done) return;
    }
  }

  scan::Got Advance(std::string_view s, size_t& i) {
    using scan::Got;
    scan::SkipSpace(s, i);
    if (i >= s.size()) return Got::more;
    switch (state_) {
      case State::start:
        if (s[i] == '[') {
          ++i;
          state_ = State::first;
          return Got::done;
        }
        if (s[i] == 'n') {
          Got st = scan::Literal(s, i, "null");
          if (st == Got::done) {
            state_ = State::after;
            absent_ = true;
          }
          return st;
        }
        return Got::refuse;
      case State::first:
      case State::element: {
        if (state_ == State::first && s[i] == ']') {
          ++i;
          state_ = State::after;
          return Got::done;
        }
        if (s[i] != '{') return Got::refuse;
        if (into_ != nullptr) {
          Got st = scan::Value(s, i, into_->emplace_back());
          if (st == Got::done) {
            state_ = State::next;
          } else {
            into_->pop_back();  // read again from its start with the next piece, or refused
          }
          return st;
        }
        uint64_t seen = 0;
        Got st = scan::Record(s, i, item_, keep_, &seen);
        if (st == Got::done) {
          on_item_(std::move(item_));
          state_ = State::next;
          seen = keep_;  // on_item may have moved from any of them
        }
        // Read afresh next time, the next record or this one again from its start.
        scan::ResetFields(item_, seen & keep_);
        return st;
      }
      case State::next:
        if (s[i] == ',') {
          ++i;
          state_ = State::element;
          return Got::done;
        }
        if (s[i] == ']') {
          ++i;
          state_ = State::after;
          return Got::done;
        }
        return Got::refuse;
      case State::after:
        return Got::refuse;  // anything but white space after the list
    }
    return Got::refuse;
  }

  OnItem on_item_;
  uint64_t keep_ = scan::kAllFields;
  T item_{};  // the record each one is read into and handed on from
  std::vector<T>* into_ = nullptr;
  std::string pending_;  // the bytes of an unfinished step (Feed)
  size_t at_ = 0;        // where the next step begins (Continue)
  size_t retry_at_ = 0;  // the text's size at which an unfinished step is tried again (Continue)
  State state_ = State::start;
  bool refused_ = false;
  bool absent_ = false;
};

// Reads the whole text into out when it is a list of records or a record in the plain form, and
// says whether it did; out is left as it was when it did not.
template <class T>
bool ReadPlain(std::string_view text, T& out) {
  if constexpr (scan::ListOfRecords<T>()) {
    size_t i = 0;
    scan::SkipSpace(text, i);
    std::vector<typename T::value_type> items;
    scan::Got st = scan::Got::refuse;
    const bool null = i < text.size() && text[i] == 'n';
    if (null) {
      st = scan::Literal(text, i, "null");
    } else if (i < text.size() && text[i] == '[') {
      st = scan::Array(text, i, items, /*whole_answer=*/true);
    }
    if (st != scan::Got::done) return false;
    scan::SkipSpace(text, i);
    if (i != text.size()) return false;
    if (!null) {
      out = T(std::move(items));
    } else if constexpr (scan::IsList<T>::value) {
      out.set_absent();
    } else {
      out.clear();
    }
    return true;
  } else if constexpr (json::Record<T> && scan::Readable<T>()) {
    T copy = out;
    size_t i = 0;
    scan::SkipSpace(text, i);
    if (i >= text.size() || text[i] != '{' || scan::Value(text, i, copy) != scan::Got::done) {
      return false;
    }
    scan::SkipSpace(text, i);
    if (i != text.size()) return false;
    out = std::move(copy);
    return true;
  } else {
    return false;
  }
}

// Decodes the whole text into out as json::decode does, giving the same value or the same error:
// the plain form is read directly, anything else by the ordinary reader.
template <class T>
Status ReadAnswer(std::string_view text, T& out) {
  if (ReadPlain(text, out)) return {};
  return json::decode(text, out);
}

}  // namespace ludra::cli
