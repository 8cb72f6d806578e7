// The SHA-256 of each served executable, computed once per change of the file: a download or a
// manifest request is anonymous and the executables are large, so hashing on every request would
// let anyone spend the coordinator's processors.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace ludra::api {

// The lower-case hex SHA-256 of the file open as fd (read from its start with pread, so the
// caller's offset is untouched), taken from the cache while the file's device, inode, size and
// modification time are those hashed before. One hash is computed at a time; a request that
// needs one meanwhile waits for it. path names the file in error texts and keys the cache.
[[nodiscard]] Result<std::string> CachedFileSHA256(const std::string& path, int fd);

// How many times a file's bytes were hashed since the process started.
size_t FileHashesForTest();

}  // namespace ludra::api
