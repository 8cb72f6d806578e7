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

}  // namespace ludra
