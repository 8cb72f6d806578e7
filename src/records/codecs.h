// List and map values that records carry and the store keeps in one TEXT column each.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace ludra::records {

// A list of words; absent is written null on the wire and "[]" in a column.
using StrList = json::List<std::string>;
// A map of text to text; absent is written null on the wire and "{}" in a column.
using JSONMap = json::Map<std::string>;

// True when one element equals s exactly (case-sensitive).
bool Contains(const StrList& list, std::string_view s);

}  // namespace ludra::records
