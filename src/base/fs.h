// File helpers with the failure texts of the system's messages ("open /p: no such file or
// directory"). Every descriptor is opened close-on-exec so child processes inherit none.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ludra::fs {

// "op path: text" for a failed system call; ENOENT gives Errc::not_found, anything else other.
Error os_failure(std::string_view op, std::string_view path, int err);

// The whole content of a file. A folder fails with "read PATH: is a directory".
[[nodiscard]] Result<std::string> read_file(const std::string& path);

// Writes data to path, creating it with mode (less the umask) or truncating an existing file,
// which keeps its mode.
[[nodiscard]] Status write_file(const std::string& path, std::string_view data, mode_t mode);

// Replaces path with data in one step: a temporary file in the same folder is written, synced,
// given exactly mode and renamed over path. A reader sees the old or the new content, never a part;
// on failure the temporary file is removed and path is untouched.
[[nodiscard]] Status write_file_atomic(const std::string& path, std::string_view data, mode_t mode);

// Flushes a file or folder to disk (fsync); a folder's sync makes the names of files created or
// renamed in it survive a power cut.
[[nodiscard]] Status sync_path(const std::string& path);

// Creates path and any missing parents with mode (less the umask); an existing folder is fine, an
// existing file fails with "mkdir PATH: not a directory".
[[nodiscard]] Status make_dirs(const std::string& path, mode_t mode);

enum class WalkAction { next, skip_dir, stop };

struct WalkEntry {
  enum class Type { regular, dir, symlink, other };
  std::string path;  // the root joined with the names below it; the root itself as given
  std::string name;  // the last element
  Type type = Type::other;
  // Set when the entry could not be read: the root could not be examined, or a folder could not
  // be listed (the folder is then reported a second time, with this set).
  std::optional<Error> error;

  bool is_dir() const { return type == Type::dir; }
  bool is_regular() const { return type == Type::regular; }
};

struct WalkOptions {
  bool skip_git = false;  // leave out every folder named ".git" (the root included) unseen
};

// Folders deeper than this below the root are not listed.
inline constexpr int kMaxWalkDepth = 256;

// Visits root and everything below it, a folder before its contents, each folder's entries in
// byte order of their names. Symbolic links are reported, never followed. A folder already
// entered (same device and inode) or more than kMaxWalkDepth levels down is not listed; it is
// reported a second time with "open PATH: too many levels of symbolic links". skip_dir from a
// folder leaves its contents out; stop ends the walk.
void walk(const std::string& root, const std::function<WalkAction(const WalkEntry&)>& visit,
          WalkOptions options = {});

// $HOME; fails with "$HOME is not defined" when it is empty.
[[nodiscard]] Result<std::string> home_dir();

// $TMPDIR, or "/tmp" when it is empty.
std::string temp_dir();

// The absolute path of the running program, read once from /proc/self/exe at the first call so
// that a later replacement of the file does not change the answer.
[[nodiscard]] Result<std::string> self_exe();

}  // namespace ludra::fs
