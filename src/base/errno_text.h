// Operating-system failure texts as the system words them: lower case ("no such file or
// directory", "permission denied"), joined with the operation and path as "open /p: ...". The C
// library's strerror capitalises and varies between versions, so the usual texts come from a table.
#pragma once

#include <string>
#include <string_view>

namespace ludra {

// The text of an errno value ("errno N" for a value without one).
std::string errno_text(int err);

// "op path: text", e.g. "open /p: no such file or directory".
std::string os_error(std::string_view op, std::string_view path, int err);

}  // namespace ludra
