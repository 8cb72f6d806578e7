/*
 * Reports whether a word list holds a string, matching exactly.
 */
#include "records/codecs.h"

#include <algorithm>

namespace ludra::records {

bool Contains(const StrList& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace ludra::records
