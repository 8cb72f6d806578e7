// Fuzzes the JSON reader and writer: arbitrary text is parsed and decoded into a record, and
// whatever decoded is written again in every form and must read back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/utf8.h"

namespace {

namespace json = ludra::json;
namespace utf8 = ludra::utf8;

struct Inner {
  std::string name;
  int64_t n = 0;
  json::List<std::string> tags;
  static constexpr auto json_fields() {
    return std::tuple{json::field("name", &Inner::name), json::field("n", &Inner::n),
                      json::field("tags", &Inner::tags)};
  }
};

struct Rec {
  std::string s;
  int64_t i = 0;
  uint32_t u = 0;
  double d = 0;
  bool b = false;
  json::List<std::string> list;
  json::Map<std::string> map;
  Inner inner;
  std::optional<int64_t> opt_int;
  std::optional<std::string> opt_str;
  std::optional<Inner> opt_inner;
  json::Value any;
  json::Raw raw;
  std::string note;
  static constexpr auto json_fields() {
    return std::tuple{json::field("s", &Rec::s),
                      json::field("i", &Rec::i),
                      json::field("u", &Rec::u),
                      json::field("d", &Rec::d),
                      json::field("b", &Rec::b),
                      json::field("list", &Rec::list),
                      json::field("map", &Rec::map),
                      json::field("inner", &Rec::inner),
                      json::field("optInt", &Rec::opt_int),
                      json::field("optStr", &Rec::opt_str),
                      json::field("optInner", &Rec::opt_inner),
                      json::field("any", &Rec::any),
                      json::field_omitempty("raw", &Rec::raw),
                      json::field_omitempty("note", &Rec::note)};
  }
};

void Check(bool ok) {
  if (!ok) std::abort();
}

// What the writer promises of every text it writes: valid UTF-8, no raw control byte (line feeds
// only as the indented layout), no raw < > & or U+2028/U+2029.
void CheckWriterText(std::string_view s, bool indented) {
  Check(utf8::valid(s));
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    Check(b >= 0x20 || (indented && c == '\n'));
    Check(c != '<' && c != '>' && c != '&');
  }
  Check(s.find("\xE2\x80\xA8") == std::string_view::npos);
  Check(s.find("\xE2\x80\xA9") == std::string_view::npos);
}

// Text from the writer must parse, and to the tree the compact form gives.
json::Value ParseWritten(std::string_view s, bool indented) {
  CheckWriterText(s, indented);
  auto v = json::parse(s);
  Check(v.has_value());
  return std::move(*v);
}

void FuzzTree(std::string_view text) {
  auto v = json::parse(text);
  if (!v) {
    Check(!v.error().message.empty());
    return;
  }
  json::Writer w;
  json::write_tree(w, *v);
  json::Writer wi(2);
  json::write_tree(wi, *v);
  // The reader refuses numbers out of range, so every tree it gives has a JSON form.
  Check(!w.failed() && !wi.failed());
  const json::Value back = ParseWritten(w.str(), false);
  Check(back == *v);
  Check(ParseWritten(wi.str(), true) == back);
}

void FuzzRecord(std::string_view text) {
  Rec rec;
  if (!json::decode(text, rec)) return;
  const std::string compact = json::encode(rec);
  const json::Value tree = ParseWritten(compact, false);
  Check(ParseWritten(json::encode_indent(rec), true) == tree);
  auto strict = json::try_encode(rec);
  Check(strict.has_value() && *strict == compact);
  // The written record reads back to one that writes the same.
  auto again = json::decode_as<Rec>(compact);
  Check(again.has_value());
  Check(ParseWritten(json::encode(*again), false) == tree);
}

void FuzzText(std::string_view text) {
  const std::string valid = utf8::to_valid(text);
  Check(utf8::valid(valid));
  Check(utf8::rune_count(valid) == utf8::rune_count(text));
  if (utf8::valid(text)) Check(valid == text);

  const std::string quoted = json::quote(text);
  const json::Value back = ParseWritten(quoted, false);
  Check(back.is_string() && back.get_ref<const std::string&>() == valid);

  // Embedded text is copied token by token whatever it holds; only its safety is checked here.
  json::Writer w(2);
  w.begin_array();
  w.raw(text);
  w.end_array();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  FuzzTree(text);
  FuzzRecord(text);
  FuzzText(text);
  return 0;
}
