// Confinement of the file tools to the work folder. A requested path is checked twice: once by
// name (no control characters, no absolute paths, no climbing out with ".."), once by following
// every symbolic link along it, the last element included and dangling links too. Files are then
// opened from the work folder's descriptor one element at a time without following links (with
// openat2 the kernel itself keeps each lookup beneath and off links), so a link put in place after
// the check fails the open instead of leading outside.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace ludra::executor {

struct WorkPath {
  std::string root;  // the work folder, absolute, its links resolved
  std::string path;  // root joined with the requested path, cleaned: the name in messages
  std::string real;  // path with every link resolved; elements that do not exist yet as named
};

// See ResolvePath (tools.h), which gives the path member.
[[nodiscard]] Result<WorkPath> Resolve(const std::string& work_dir, std::string_view requested);

// The folder that holds the last element of wp.real, opened from wp.root without following any
// link. With create, missing folders are made with mode 0755, owned by owner (user and group)
// when set (errors "mkdir FOLDER: ..."); without it a missing folder fails like an open of
// wp.path ("open PATH: ...").
[[nodiscard]] Result<Fd> OpenParent(const WorkPath& wp, bool create,
                                    std::optional<uid_t> owner = std::nullopt);

// The last element of wp.real as OpenParent's folder names it ("." for the root itself).
std::string LeafName(const WorkPath& wp);

// Opens the last element of wp with flags (O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC added), never
// through a link, and only when it is a regular file or a folder: opening or reading a FIFO or a
// device must not block the runner. Errors: "open PATH: ..." naming wp.path, "PATH is not a
// regular file or folder".
[[nodiscard]] Result<Fd> OpenBeneath(const WorkPath& wp, int flags, mode_t mode = 0);

// OpenBeneath's last step, in a folder OpenParent gave.
[[nodiscard]] Result<Fd> OpenLeaf(const WorkPath& wp, const Fd& dir, int flags, mode_t mode = 0);

// The most ReadAll takes into memory: far more than the file tools ever show a model, little
// enough that a huge or sparse file cannot exhaust the runner's memory.
inline constexpr size_t kMaxReadAll = size_t{10} << 20;

// Reads everything from fd; errors "read PATH: ..." naming shown, "read PATH: file too large
// (over 10 MiB)" for content beyond kMaxReadAll.
[[nodiscard]] Result<std::string> ReadAll(int fd, const std::string& shown);

// Writes all of data to fd; errors "write PATH: ..." naming shown.
[[nodiscard]] Status WriteAll(int fd, std::string_view data, const std::string& shown);

}  // namespace ludra::executor
