// Where a runner's worktrees live: a folder of its own under the temporary folder, made by
// mkdtemp (so no other local user can have made it first), open to no one else, holding one
// folder per task with an unpredictable name. A stopped runner's folders are found at the next
// start by their names and owner, not by git's list of worktrees, which a removal that half
// failed no longer names.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "executor/box.h"

namespace ludra::executor {

// Makes a new folder "$TMPDIR/ludra-wt-<owner>-XXXXXX" (owner with every byte but letters,
// digits, "." and "_" made "-"), mode 0700; for a box with a host_user, group that user and 0710
// so the box's user can pass to its worktree and no further. Error: "make the worktree folder:
// ...".
[[nodiscard]] Result<std::string> MakeWorktreeRoot(std::string_view owner, const Box& box);

// Refuses dir unless it is a folder (not a link) of the runner's own user that no other user can
// write. Error: "the worktree folder PATH is not the runner's own (...); refusing to use it".
[[nodiscard]] Status CheckOwnFolder(const std::string& dir);

// A new folder for one task inside root (CheckOwnFolder'ed first), made by mkdtemp with root's
// mode and group. Error: "make the task's folder: ...".
[[nodiscard]] Result<std::string> NewTaskFolder(const std::string& root);

// Removes every folder MakeWorktreeRoot made for owner before, but keep, whatever the box left in
// them, and then the registrations of worktrees that are gone from repos. Failures are logged.
void RemoveLeftWorktreeRoots(std::string_view owner, const std::string& keep,
                             const std::vector<std::string>& repos);

}  // namespace ludra::executor
