/*
 * Tests whether a string list holds an exact match for a given string.
 */
#include "store/records/codecs.h"

#include <algorithm>

namespace ludra::store {

bool Contains(const StrList& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace ludra::store
