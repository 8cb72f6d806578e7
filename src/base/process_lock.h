// An exclusive lock that a process holds on a file for as long as it lives: a second process that
// asks for it is refused at once and told who holds it. The kernel lets the lock go with the
// process however it ends (kill -9 included), so nothing is ever left to clean up.
#pragma once

#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace ludra {

// Takes an exclusive flock on path (created with mode 0644 when missing) without waiting, and
// writes this process's id into the file. The lock lasts while the returned descriptor is open; it
// is close-on-exec, so a program that replaces itself takes it again. When another process holds
// it: a conflict whose message is "held by pid N" (the id that process wrote), or "held by
// another process" when the file names none. Other failures are the system call's text.
[[nodiscard]] Result<Fd> hold_process_lock(const std::string& path);

// Takes an exclusive flock on the file or folder at path itself without waiting: links are
// followed, so whatever name reaches it (a symbolic or hard link, another spelling) meets the
// same lock, held by the opened file. Nothing is written into it; with create a missing file is
// made (mode 0644). SQLite's own locks are fcntl's, which never meet a flock, so a database file
// can carry this one. The lock lasts while the returned descriptor is open (close-on-exec); close
// it only after every other descriptor this process has on the file (a close drops this
// process's fcntl locks on it). When another process, or another open of the file, holds it: a
// conflict "held by pid N" (the holder as the system lists file locks), or "held by another
// process" when it is not listed. Other failures are the system call's text.
[[nodiscard]] Result<Fd> hold_file_lock(const std::string& path, bool create);

}  // namespace ludra
