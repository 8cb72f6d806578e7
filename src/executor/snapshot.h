// The commit of a task is built from the worktree's files read as data, never by git looking at
// the worktree: "git add" and "git status" reach a nested repository through the index and run
// git there, with the filters and hooks the box wrote, as the runner. The walk (tree.h) has no
// bound on depth, never follows a link and opens every folder it meets or fails; blobs are
// written with filters off and the tree from an index filled with their ids.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "executor/git_guard.h"

namespace ludra::executor {

struct Snapshot {
  std::string tree;                   // the id of the tree written
  std::vector<std::string> large;     // new or changed files larger than the limit, left out
  std::vector<std::string> not_text;  // new or changed files that are not text, left out
  std::vector<std::string> nested;    // nested repositories, left out
};

// Writes the tree of what wt holds: every file and link not ignored, but files larger than
// max_file_bytes, files that are not text (a NUL byte in the first 8000 bytes, whatever
// ".gitattributes" says) and folders holding a ".git", which keep what before's tree had there;
// submodules stay as before had them. More than max_commit_bytes (0: no bound) of files to write
// is refused before any object is written. Errors: "the commit would hold N MiB, more than the
// N MiB a worktree may take (\"worktreeMaxMiB\" of the executor section)", the walk's, git's.
[[nodiscard]] Result<Snapshot> SnapshotTree(std::stop_token stop, const GitWorktree& wt,
                                            const std::string& before, uint64_t max_file_bytes,
                                            uint64_t max_commit_bytes);

}  // namespace ludra::executor
