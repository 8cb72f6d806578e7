// JSON as the system writes and reads it.
//
// Writer: record keys in declared order, map keys ascending (bytewise), `<` `>` `&` U+2028 U+2029
// escaped, invalid UTF-8 written as U+FFFD (never fails on text), an absent list as null and an
// empty one as [], doubles in shortest form (10, 2.5, 1e-7, 1.5e+21). Compact or two-space
// indented.
//
// Reader: the first JSON value of the text; keys matched exactly, else ignoring case; unknown keys
// ignored; null leaves a scalar as it is and makes a list or map absent; a fraction in an integer
// field or a wrong type is a bad_input error.
//
// Records declare their fields once:
//   struct Worker {
//     std::string id; ...
//     static constexpr auto json_fields() {
//       return std::tuple{json::field("id", &Worker::id), ...};
//     }
//   };
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace ludra::json {

using Value = nlohmann::json;

// A list that remembers whether it is present: absent encodes as null, present-and-empty as [].
// The constructor says which: a default-constructed list is absent, one built from elements (or
// from a vector, even an empty one) and Empty() are present; a filled list is present. There is
// no way to flag presence afterwards: a list that must go out as [] is made so, or written
// through as_array.
template <class T>
class List : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  List() : present_(false) {}
  List(std::vector<T> v) : std::vector<T>(std::move(v)) {}  // NOLINT: implicit on purpose

  // A present list with no elements: written as [].
  static List Empty() { return List(std::vector<T>{}); }

  bool present() const { return present_ || !this->empty(); }
  void set_absent() {
    this->clear();
    present_ = false;
  }

 private:
  bool present_ = true;
};

// A map with string keys that remembers presence like List; written with keys ascending.
template <class V>
class Map : public std::map<std::string, V> {
 public:
  using std::map<std::string, V>::map;
  Map() : present_(false) {}

  // A present map with no keys: written as {}.
  static Map Empty() {
    Map m;
    m.present_ = true;
    return m;
  }

  bool present() const { return present_ || !this->empty(); }
  void set_absent() {
    this->clear();
    present_ = false;
  }

 private:
  bool present_ = true;
};

// Already-encoded JSON text, written as it stands (for handler-built bodies and pass-through).
struct Raw {
  std::string text;

  bool empty() const { return text.empty(); }  // for omit-empty fields
};

class Writer {
 public:
  // indent 0 writes the compact form; 2 writes "k": v with two spaces per level and [] / {} inline
  // when empty.
  explicit Writer(int indent = 0);

  void null();
  void boolean(bool b);
  void number(int64_t n);
  void number(uint64_t n);
  void number(int n) { number(static_cast<int64_t>(n)); }
  void number(double d);  // NaN and infinities write null and mark the writer failed
  void string(std::string_view s);
  // Embeds JSON text: blanks are dropped (or the indented layout applied) and strings get the
  // same escapes as string(); blank text writes null.
  void raw(std::string_view json_text);

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  bool failed() const { return failed_; }
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline();
  void newline_at(int depth);
  void close(char bracket);

  std::string out_;
  int indent_;
  struct Level {
    bool object;
    int count;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
  bool failed_ = false;
};

// The escaped, quoted JSON form of s.
std::string quote(std::string_view s);

// The shortest text of a double as the writer writes it ("10", "2.5", "1e-7", "1.5e+21").
std::string format_double(double d);

// The most values the reader builds from one text, unless its door says otherwise. A tree costs
// 30-60 times its text (an empty object about 110 bytes), so a cap on bytes does not bound it:
// every reading of JSON, whoever sent it, builds at most this many values (each scalar,
// object and array is one; members a record does not read are checked but never built, and cost
// nothing), about 11 MB of tree at the worst.
inline constexpr size_t kMaxValues = 100'000;

// The budget of a list of records read whole, where a list is what was asked for (about 110 MB
// of tree at the worst).
inline constexpr size_t kMaxListValues = 1'000'000;

// Parses the first JSON value of text (trailing bytes are ignored). Invalid UTF-8, and \u escapes
// of unpaired surrogates, read as U+FFFD. An empty text ("unexpected end of JSON input"), a syntax
// error, nesting deeper than 512 or more than max_values values is bad_input with the reader's
// message.
Result<Value> parse(std::string_view text, size_t max_values = kMaxValues);

// As parse, but the value must stand alone: anything other than white space after it is
// bad_input. For files that must hold one JSON document and nothing else.
Result<Value> parse_whole(std::string_view text, size_t max_values = kMaxValues);

// Writes a parsed or hand-built tree: object members in ascending byte order, numbers as the
// writer writes them.
void write_tree(Writer& w, const Value& v);

// Field descriptors -----------------------------------------------------------------------------

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  bool omit_empty;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member) {
  return {key, member, false};
}

// Omitted from the output when empty, zero or false.
template <class C, class M>
constexpr Field<C, M> field_omitempty(std::string_view key, M C::*member) {
  return {key, member, true};
}

template <class T>
concept Record = requires {
  T::json_fields();
};

template <class T, class = void>
struct Codec;  // specialisations below: static void write(Writer&, const T&);
               // static Status read(const Value&, T&, std::string_view where);

std::string type_error(const Value& v, std::string_view where, std::string_view want);

template <class T>
void write_value(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

template <class T>
Status read_value(const Value& v, T& out, std::string_view where) {
  return Codec<T>::read(v, out, where);
}

// As read_value, from a value of the caller's own that it is done with: what can be moved out of
// it (a string, a record's strings) is moved, not copied, so that a brief of megabytes is not
// copied once more on its way from the request to the store.
template <class T>
Status take_value(Value& v, T& out, std::string_view where) {
  if constexpr (requires { Codec<T>::take(v, out, where); }) {
    return Codec<T>::take(v, out, where);
  } else {
    return Codec<T>::read(v, out, where);
  }
}

template <>
struct Codec<std::string> {
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static Status read(const Value& v, std::string& out, std::string_view where) {
    if (v.is_null()) return {};
    if (!v.is_string()) return fail(Errc::bad_input, type_error(v, where, "string"));
    out = v.get_ref<const std::string&>();
    return {};
  }
  static Status take(Value& v, std::string& out, std::string_view where) {
    if (v.is_null()) return {};
    if (!v.is_string()) return fail(Errc::bad_input, type_error(v, where, "string"));
    out = std::move(v.get_ref<std::string&>());
    return {};
  }
};

template <>
struct Codec<bool> {
  static void write(Writer& w, bool v) { w.boolean(v); }
  static Status read(const Value& v, bool& out, std::string_view where) {
    if (v.is_null()) return {};
    if (!v.is_boolean()) return fail(Errc::bad_input, type_error(v, where, "bool"));
    out = v.get<bool>();
    return {};
  }
};

Status read_integer(const Value& v, long double lo, long double hi, int64_t& out_signed,
                    uint64_t& out_unsigned, bool want_unsigned, std::string_view where,
                    std::string_view type_name);

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) struct Codec<I> {
  static void write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>)
      w.number(static_cast<int64_t>(v));
    else
      w.number(static_cast<uint64_t>(v));
  }
  static Status read(const Value& v, I& out, std::string_view where) {
    if (v.is_null()) return {};
    int64_t s = 0;
    uint64_t u = 0;
    constexpr bool is_unsigned = std::is_unsigned_v<I>;
    auto st = read_integer(v, static_cast<long double>(std::numeric_limits<I>::min()),
                           static_cast<long double>(std::numeric_limits<I>::max()), s, u,
                           is_unsigned, where, is_unsigned ? "uint" : "int");
    if (!st) return st;
    out = is_unsigned ? static_cast<I>(u) : static_cast<I>(s);
    return {};
  }
};

template <>
struct Codec<double> {
  static void write(Writer& w, double v) { w.number(v); }
  static Status read(const Value& v, double& out, std::string_view where) {
    if (v.is_null()) return {};
    if (!v.is_number()) return fail(Errc::bad_input, type_error(v, where, "number"));
    out = v.get<double>();
    return {};
  }
};

template <>
struct Codec<Raw> {
  static void write(Writer& w, const Raw& v) { w.raw(v.text.empty() ? "null" : v.text); }
  static Status read(const Value& v, Raw& out, std::string_view) {
    Writer w;
    write_tree(w, v);
    out.text = w.take();
    return {};
  }
};

// A tree passes through as it is (a null stays a null).
template <>
struct Codec<Value> {
  static void write(Writer& w, const Value& v) { write_tree(w, v); }
  static Status read(const Value& v, Value& out, std::string_view) {
    out = v;
    return {};
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static void write(Writer& w, const std::optional<T>& v) {
    if (v)
      write_value(w, *v);
    else
      w.null();
  }
  static Status read(const Value& v, std::optional<T>& out, std::string_view where) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T t{};
    if (out) t = *out;
    auto st = read_value(v, t, where);
    if (!st) return st;
    out = std::move(t);
    return {};
  }
};

template <class T>
Status read_array(const Value& v, std::vector<T>& out, std::string_view where) {
  if (!v.is_array()) return fail(Errc::bad_input, type_error(v, where, "array"));
  std::vector<T> items;
  items.reserve(v.size());
  for (const auto& e : v) {
    T t{};
    auto st = read_value(e, t, where);
    if (!st) return st;
    items.push_back(std::move(t));
  }
  out = std::move(items);
  return {};
}

template <class T>
void write_array(Writer& w, const std::vector<T>& v) {
  w.begin_array();
  for (const auto& e : v) write_value(w, e);
  w.end_array();
}

template <class T>
struct Codec<List<T>> {
  static void write(Writer& w, const List<T>& v) {
    if (!v.present())
      w.null();
    else
      write_array(w, v);
  }
  static Status read(const Value& v, List<T>& out, std::string_view where) {
    if (v.is_null()) {
      out.set_absent();
      return {};
    }
    std::vector<T> items;
    auto st = read_array(v, items, where);
    if (!st) return st;
    out = List<T>(std::move(items));  // present, even when empty
    return {};
  }
};

// A plain vector is always written as an array ([] when empty).
template <class T>
struct Codec<std::vector<T>> {
  static void write(Writer& w, const std::vector<T>& v) { write_array(w, v); }
  static Status read(const Value& v, std::vector<T>& out, std::string_view where) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    return read_array(v, out, where);
  }
};

template <class V>
Status read_object_map(const Value& v, std::map<std::string, V>& out, std::string_view where) {
  if (!v.is_object()) return fail(Errc::bad_input, type_error(v, where, "object"));
  std::map<std::string, V> m;
  for (auto it = v.begin(); it != v.end(); ++it) {
    V val{};
    auto st = read_value(it.value(), val, where);
    if (!st) return st;
    m[it.key()] = std::move(val);
  }
  out = std::move(m);
  return {};
}

template <class V>
void write_object_map(Writer& w, const std::map<std::string, V>& m) {
  w.begin_object();
  for (const auto& [k, val] : m) {  // std::map iterates keys in ascending byte order
    w.key(k);
    write_value(w, val);
  }
  w.end_object();
}

template <class V>
struct Codec<Map<V>> {
  static void write(Writer& w, const Map<V>& m) {
    if (!m.present())
      w.null();
    else
      write_object_map(w, m);
  }
  static Status read(const Value& v, Map<V>& out, std::string_view where) {
    if (v.is_null()) {
      out.set_absent();
      return {};
    }
    std::map<std::string, V> m;
    auto st = read_object_map(v, m, where);
    if (!st) return st;
    out = Map<V>::Empty();
    out.insert(m.begin(), m.end());
    return {};
  }
};

template <class V>
struct Codec<std::map<std::string, V>> {
  static void write(Writer& w, const std::map<std::string, V>& m) { write_object_map(w, m); }
  static Status read(const Value& v, std::map<std::string, V>& out, std::string_view where) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    return read_object_map(v, out, where);
  }
};

// The list as an answer that is always an array ([] when empty or absent).
template <class T>
const std::vector<T>& as_array(const List<T>& list) {
  return list;
}

template <class M>
bool is_empty_value(const M& v) {
  if constexpr (std::is_same_v<M, bool>)
    return !v;
  else if constexpr (std::is_arithmetic_v<M>)
    return v == M{};
  else if constexpr (requires { v.empty(); })
    return v.empty();
  else if constexpr (requires { v.has_value(); })
    return !v.has_value();
  else
    return false;
}

// Finds the member for key: the exact key first, else the first key equal ignoring case.
const Value* find_key(const Value& obj, std::string_view key);

// The keys a record's reader looks at.
template <Record T>
constexpr auto field_keys() {
  return std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
      T::json_fields());
}

template <Record T>
struct Codec<T> {
  static void write(Writer& w, const T& v) {
    w.begin_object();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& m = v.*(f.member);
                if (f.omit_empty && is_empty_value(m)) return;
                w.key(f.key);
                write_value(w, m);
              }(),
              ...);
        },
        T::json_fields());
    w.end_object();
  }

  static Status read(const Value& v, T& out, std::string_view where) {
    if (v.is_null()) return {};
    if (!v.is_object()) return fail(Errc::bad_input, type_error(v, where, "object"));
    Status st;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!st) return;
                const Value* mv = find_key(v, f.key);
                if (!mv) return;
                st = read_value(*mv, out.*(f.member), f.key);
              }(),
              ...);
        },
        T::json_fields());
    return st;
  }
  // A key that two fields read is read by both, so its value stays in place.
  static Status take(Value& v, T& out, std::string_view where) {
    if (v.is_null()) return {};
    if (!v.is_object()) return fail(Errc::bad_input, type_error(v, where, "object"));
    [[maybe_unused]] static constexpr auto keys = field_keys<T>();
    Status st;
    std::apply(
        [&]([[maybe_unused]] const auto&... f) {
          (
              [&] {
                if (!st) return;
                auto* mv = const_cast<Value*>(find_key(v, f.key));
                if (!mv) return;
                if (std::ranges::count(keys, std::string_view(f.key)) == 1) {
                  st = take_value(*mv, out.*(f.member), f.key);
                } else {
                  st = read_value(*mv, out.*(f.member), f.key);
                }
              }(),
              ...);
        },
        T::json_fields());
    return st;
  }
};

// Top-level helpers -----------------------------------------------------------------------------

// The compact encoding. A NaN or infinity is written as null; use try_encode to refuse it.
template <class T>
std::string encode(const T& v) {
  Writer w;
  write_value(w, v);
  return w.take();
}

// The two-space indented encoding, without a final line feed.
template <class T>
std::string encode_indent(const T& v) {
  Writer w(2);
  write_value(w, v);
  return w.take();
}

// Like encode, but a NaN or infinity is an error ("json: unsupported value: NaN").
template <class T>
Result<std::string> try_encode(const T& v) {
  Writer w;
  write_value(w, v);
  if (w.failed()) return fail(Errc::bad_input, "json: unsupported value: NaN or infinity");
  return w.take();
}

// Decodes the first JSON value of text into out, leaving fields the text does not name as they
// are.
// As parse (whole: parse_whole), but a top-level object keeps only the members whose key equals
// one of keys, exactly or ignoring ASCII case; the text is checked whole all the same, so errors
// read the same.
Result<Value> parse_keeping(std::string_view text, bool whole,
                            std::span<const std::string_view> keys, size_t max_values = kMaxValues);

// A top-level object read for what is passed on as it came: the members named by keep are built
// (as parse_keeping builds them, within max_values), and every member's value is found as its
// text, never built. The text is checked whole all the same, so errors read as parse's. A key
// given twice keeps its last value; the members found count towards max_values as well. A top-level
// null reads as no members (kept() null); any other value that is not an object is bad_input. The
// text given must outlive the ObjectText.
class ObjectText {
 public:
  static Result<ObjectText> read(std::string_view text, bool whole,
                                 std::span<const std::string_view> keep,
                                 size_t max_values = kMaxValues);

  // The members kept, as a tree (an object).
  const Value& kept() const { return kept_; }
  // The text of a member's value as received (mended UTF-8 aside); nullopt when absent.
  std::optional<std::string_view> member(std::string_view key) const;
  // As member, but a key equal ignoring ASCII case serves when none is equal (as find_key).
  std::optional<std::string_view> member_folded(std::string_view key) const;
  // Every member, its key decoded and its value's text, keys in ascending byte order.
  std::vector<std::pair<std::string_view, std::string_view>> members() const;

 private:
  std::string_view text() const;

  std::string copy_;       // the text mended, when it had to be
  std::string_view text_;  // the caller's text, when it did not
  Value kept_;
  std::map<std::string, std::pair<size_t, size_t>, std::less<>> members_;  // offset, length
};

// Calls each with the text of every item of an array's text, one the reader has accepted (an
// ObjectText member), in order, until each returns false; nothing is kept.
void for_each_item(std::string_view array_text,
                   const std::function<bool(std::string_view item)>& each);

// Reads the text's value into out: a record builds only the members it has fields for.
template <class T>
Status decode_text(std::string_view text, T& out, bool whole, size_t max_values) {
  Result<Value> v;
  if constexpr (Record<T>) {
    static constexpr auto keys = field_keys<T>();
    v = parse_keeping(text, whole, keys, max_values);
  } else {
    v = whole ? parse_whole(text, max_values) : parse(text, max_values);
  }
  if (!v) return std::unexpected(v.error());
  return take_value(*v, out, "");
}

template <class T>
Status decode(std::string_view text, T& out, size_t max_values = kMaxValues) {
  return decode_text(text, out, /*whole=*/false, max_values);
}

// As decode, but through parse_whole: text after the value fails the whole decode.
template <class T>
Status decode_whole(std::string_view text, T& out, size_t max_values = kMaxValues) {
  return decode_text(text, out, /*whole=*/true, max_values);
}

template <class T>
Result<T> decode_as(std::string_view text, size_t max_values = kMaxValues) {
  T out{};
  auto st = decode(text, out, max_values);
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace ludra::json
