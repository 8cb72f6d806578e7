#include "store/columns.h"

#include <sqlite3.h>

#include <map>
#include <vector>

#include "base/json.h"
#include "base/utf8.h"

namespace ludra::store {

namespace {

// The names the column's value types carry in "cannot scan" messages.
std::string_view TypeName(int sqlite_type) {
  switch (sqlite_type) {
    case SQLITE_INTEGER:
      return "int64";
    case SQLITE_FLOAT:
      return "float64";
    default:
      return "<nil>";
  }
}

template <class T>
Result<std::string> EncodeColumn(const T& v, std::string_view empty, std::string_view what) {
  if (v.empty()) return std::string(empty);
  json::Writer w;
  json::write_value(w, v);
  if (w.failed())
    return fail(Errc::other, "marshal " + std::string(what) + ": json encoding failed");
  return w.take();
}

// Decodes text into a plain container; the caller marks the result present.
template <class Plain>
Status DecodeColumn(std::string_view text, Plain& out, std::string_view what,
                    std::string_view empty) {
  out.clear();
  // The stored empty form skips the JSON reader: dispatch reads it for most candidates.
  if (text.empty() || text == empty) return {};
  auto v = json::parse(text);
  if (!v) return fail(wrap("unmarshal " + std::string(what), v.error()));
  // A JSON null leaves the value empty, as it reads for a missing list.
  if (v->is_null()) return {};
  auto st = json::read_value(*v, out, "");
  if (!st) return fail(wrap("unmarshal " + std::string(what), st.error()));
  return {};
}

template <class Plain>
Status scanColumn(Row& row, int col, Plain& out, std::string_view what, std::string_view empty) {
  auto c = row.getColumn(col);
  switch (c.getType()) {
    case SQLITE_NULL:
      out.clear();
      return {};
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      std::string_view text(static_cast<const char*>(c.getBlob()),
                            static_cast<size_t>(c.getBytes()));
      return DecodeColumn(text, out, what, empty);
    }
    default:
      return fail(Errc::other, "store: cannot scan " + std::string(TypeName(c.getType())) +
                                   " into " + std::string(what));
  }
}

}  // namespace

Result<std::string> StrListValue(const StrList& list) {
  return EncodeColumn(static_cast<const std::vector<std::string>&>(list), "[]", "StrList");
}

Result<std::string> JSONMapValue(const JSONMap& map) {
  return EncodeColumn(static_cast<const std::map<std::string, std::string>&>(map), "{}", "JSONMap");
}

Status DecodeStrList(std::string_view text, StrList& list) {
  std::vector<std::string> items;
  auto st = DecodeColumn(text, items, "StrList", "[]");
  if (!st) return st;
  list = StrList(std::move(items));  // present, even when empty
  return {};
}

Status DecodeJSONMap(std::string_view text, JSONMap& map) {
  std::map<std::string, std::string> m;
  auto st = DecodeColumn(text, m, "JSONMap", "{}");
  if (!st) return st;
  map = JSONMap::Empty();
  map.insert(m.begin(), m.end());
  return {};
}

namespace {

// Reads the form the store writes lists in, ["a","b"] with nothing to unescape, without the JSON
// reader; false for any other text, which the reader then reads as always.
bool ReadPlainList(std::string_view text, std::vector<std::string>& items) {
  if (text.size() < 4 || text.front() != '[' || text.back() != ']') return false;
  bool ascii = true;
  size_t i = 1;
  for (;;) {
    if (text[i] != '"') return false;
    size_t end = i + 1;
    while (end < text.size()) {
      auto c = static_cast<unsigned char>(text[end]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      if (c >= 0x80) ascii = false;
      ++end;
    }
    if (end >= text.size() || text[end] != '"') return false;
    items.emplace_back(text.substr(i + 1, end - i - 1));
    i = end + 1;
    if (i == text.size() - 1) break;
    if (text[i] != ',') return false;
    ++i;
  }
  // The reader takes invalid UTF-8 for U+FFFD; such a list goes to it.
  return ascii || utf8::valid(text);
}

}  // namespace

Status ScanStrList(Row& row, int col, StrList& list) {
  std::vector<std::string> items;
  if (auto c = row.getColumn(col); c.getType() == SQLITE_TEXT) {
    std::string_view text(static_cast<const char*>(c.getBlob()), static_cast<size_t>(c.getBytes()));
    if (ReadPlainList(text, items)) {
      list = StrList(std::move(items));
      return {};
    }
    items.clear();
  }
  auto st = scanColumn(row, col, items, "StrList", "[]");
  if (!st) return st;
  list = StrList(std::move(items));  // present, even when empty
  return {};
}

Status ScanJSONMap(Row& row, int col, JSONMap& map) {
  std::map<std::string, std::string> m;
  auto st = scanColumn(row, col, m, "JSONMap", "{}");
  if (!st) return st;
  map = JSONMap::Empty();
  map.insert(m.begin(), m.end());
  return {};
}

}  // namespace ludra::store
