// The SHA-256 of a file's content, read in large pieces without holding the file in memory.
#pragma once

#include <string>

#include "base/error.h"

namespace ludra {

// Lower-case hexadecimal SHA-256 of the file at path. Errors: "open PATH: ...", "read PATH: ...".
[[nodiscard]] Result<std::string> file_sha256(const std::string& path);

// The same of the open file fd, read from its start whatever its offset (which it leaves as it
// is); path names it in errors.
[[nodiscard]] Result<std::string> file_sha256(int fd, const std::string& path);

}  // namespace ludra
