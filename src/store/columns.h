// How lists and maps are kept in TEXT columns: compact JSON, "[]" and "{}" when empty, and NULL or
// empty text read back as empty.
#pragma once

#include <string>

#include "base/error.h"
#include "records/codecs.h"
#include "store/db.h"
#include "store/records_names.h"

namespace ludra::store {

// The column text of a list: "[]" when empty, else its compact JSON array.
[[nodiscard]] Result<std::string> StrListValue(const StrList& list);
// Fills list from column col of the row. A number in the column is an error naming its type.
[[nodiscard]] Status ScanStrList(Row& row, int col, StrList& list);

// The column text of a map: "{}" when empty, else its compact JSON object, keys ascending.
[[nodiscard]] Result<std::string> JSONMapValue(const JSONMap& map);
[[nodiscard]] Status ScanJSONMap(Row& row, int col, JSONMap& map);

// The same decoding for column text already read; an empty text is an empty value.
[[nodiscard]] Status DecodeStrList(std::string_view text, StrList& list);
[[nodiscard]] Status DecodeJSONMap(std::string_view text, JSONMap& map);

}  // namespace ludra::store
