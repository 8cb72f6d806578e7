// The runner's own steps on a tree the box wrote (a worktree after a command): every one goes
// through descriptors, from the tree's root down, with no bound on depth and without following
// any link. A folder is entered by a descriptor opened from its parent's with O_NOFOLLOW and left
// through "..", checked to be the folder it came from, so only two descriptors are open however
// deep the tree is. Modes and owners change through descriptors of the entry itself, never by a
// path another step could swap for a link.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace ludra::executor {

struct TreeEntry {
  int dir_fd = -1;            // the folder holding the entry, open for reading
  const std::string* name{};  // its name there
  const std::string* rel{};   // its path below the root, "/"-separated
  struct stat st {};          // as lstat sees it
};

enum class TreeStep { next, skip, stop };

struct TreeVisit {
  // Every entry below the root, a folder before its contents; skip on a folder leaves them out.
  std::function<TreeStep(const TreeEntry&)> pre;
  // Each folder below the root after its contents (removal); an error ends the walk.
  std::function<Status(const TreeEntry&)> post;
  // Give the owner every right on a folder before entering it, so one the box closed is walked.
  // Without it a folder that cannot be opened fails the walk.
  bool open_closed = false;
  // Pass by a folder that cannot be opened instead of failing.
  bool pass_unopened = false;
};

// Walks the tree below root (root itself is not visited). Errors: "open PATH: ...", "the folder
// PATH changed while it was walked".
[[nodiscard]] Status WalkTree(const std::string& root, const TreeVisit& visit);

// Sets the mode of the entry name in dir_fd (no link followed: a link there fails).
[[nodiscard]] Status ChmodEntry(int dir_fd, const std::string& name, mode_t mode);

// Removes root and everything below it, whatever modes the box set and however deep it goes.
// A root that does not exist is fine. Errors: "remove PATH: ...".
[[nodiscard]] Status RemoveTree(const std::string& root);

// The bytes of disk the tree below root takes, counted until they pass limit (0: all).
[[nodiscard]] Result<uint64_t> TreeBytes(const std::string& root, uint64_t limit);

}  // namespace ludra::executor
