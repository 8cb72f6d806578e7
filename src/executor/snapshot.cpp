#include "executor/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "base/fd.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "executor/tree.h"

namespace ludra::executor {

namespace {

// The bytes git reads to decide whether a file is text.
constexpr size_t kTextProbe = 8000;

struct Found {
  std::string rel{};
  std::string mode{};  // "100644", "100755" or "120000"
  uint64_t size = 0;
  bool not_text = false;
  std::string target{};  // a link's
};

struct Entry {
  std::string mode;
  std::string id;
};

// Whether the file name in dir_fd holds a NUL byte in its first kTextProbe bytes; one that cannot
// be read counts as not text.
bool NotText(int dir_fd, const std::string& name) {
  Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return true;
  char buf[kTextProbe];
  size_t have = 0;
  while (have < sizeof buf) {
    ssize_t n = ::read(fd.get(), buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  return std::string_view(buf, have).find('\0') != std::string_view::npos;
}

// Whether name is folder or lies below it.
bool Within(std::string_view name, std::string_view folder) {
  return name.starts_with(folder) && (name.size() == folder.size() || name[folder.size()] == '/');
}

bool WithinAny(std::string_view name, const std::vector<std::string>& folders) {
  return std::any_of(folders.begin(), folders.end(),
                     [&](const std::string& f) { return Within(name, f); });
}

// The entries of before's tree by path ("ls-tree -r": "mode type id\tpath").
Result<std::map<std::string, Entry>> ReadTree(std::stop_token stop, const GitWorktree& wt,
                                              const std::string& before) {
  std::map<std::string, Entry> out;
  if (before.empty()) return out;
  auto rows = gitNamesIn(stop, wt, {"ls-tree", "-r", "-z", "--full-tree", before});
  if (!rows) return fail(rows.error());
  for (const std::string& row : *rows) {
    size_t tab = row.find('\t');
    std::vector<std::string> head = text::fields(std::string_view(row).substr(0, tab));
    if (tab == std::string::npos || head.size() != 3) continue;
    out[row.substr(tab + 1)] = {head[0], head[2]};
  }
  return out;
}

// A path as "hash-object --stdin-paths" reads a line: C-quoted when it could not be read plainly.
std::string PathLine(const std::string& p) {
  const bool plain = p.front() != '"' && std::none_of(p.begin(), p.end(), [](unsigned char c) {
                       return c < 0x20 || c == 0x7f;
                     });
  if (plain) return p + "\n";
  std::string q = "\"";
  for (unsigned char c : p) {
    if (c == '"' || c == '\\') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char oct[5];
      std::snprintf(oct, sizeof oct, "\\%03o", c);
      q += oct;
    } else {
      q += static_cast<char>(c);
    }
  }
  return q + "\"\n";
}

// Everything below the worktree as data: files and links, nested repositories, and the folders
// of before's submodules, which are passed by.
Status Walk(const GitWorktree& wt, const std::map<std::string, Entry>& parent,
            uint64_t max_file_bytes, std::vector<Found>& found, std::vector<std::string>& nested) {
  Status read = ok();
  TreeVisit v;
  v.open_closed = true;
  v.pre = [&](const TreeEntry& e) {
    if (*e.name == ".git") {
      // The worktree's own at the top; anywhere else it makes its folder a repository to git.
      if (*e.rel != ".git") nested.push_back(e.rel->substr(0, e.rel->size() - 5));
      return TreeStep::skip;
    }
    if (S_ISDIR(e.st.st_mode)) {
      auto it = parent.find(*e.rel);
      if (it == parent.end() || it->second.mode != "160000") return TreeStep::next;
      // A submodule's folder keeps its commit; one the task populated is named too.
      struct stat git {};
      if (::fstatat(e.dir_fd, (*e.name + "/.git").c_str(), &git, AT_SYMLINK_NOFOLLOW) == 0) {
        nested.push_back(*e.rel);
      }
      return TreeStep::skip;
    }
    if (S_ISREG(e.st.st_mode)) {
      // The box's files are the runner's own user's when it is not root: readable again.
      if ((e.st.st_mode & S_IRUSR) == 0)
        (void)ChmodEntry(e.dir_fd, *e.name, (e.st.st_mode & 0777) | S_IRUSR);
      Found f{*e.rel, (e.st.st_mode & S_IXUSR) != 0 ? "100755" : "100644",
              static_cast<uint64_t>(e.st.st_size)};
      f.not_text = f.size <= max_file_bytes && NotText(e.dir_fd, *e.name);
      found.push_back(std::move(f));
    } else if (S_ISLNK(e.st.st_mode)) {
      std::string target(static_cast<size_t>(e.st.st_size) + 1, '\0');
      ssize_t n = ::readlinkat(e.dir_fd, e.name->c_str(), target.data(), target.size());
      if (n < 0 || static_cast<size_t>(n) >= target.size()) {
        read = fail(fs::os_failure("readlink", path::join(wt.dir, *e.rel), n < 0 ? errno : EAGAIN));
        return TreeStep::stop;
      }
      target.resize(static_cast<size_t>(n));
      found.push_back({*e.rel, "120000", target.size(), false, std::move(target)});
    }
    return TreeStep::next;
  };
  if (auto st = WalkTree(wt.dir, v); !st) return st;
  std::sort(nested.begin(), nested.end());
  return read;
}

// The blob ids of files, in order, with filters off, read by path from the worktree the walk
// found free of links; with write, the blobs are written too.
Result<std::vector<std::string>> HashFiles(std::stop_token stop, const GitWorktree& wt,
                                           const std::vector<const Found*>& files, bool write) {
  if (files.empty()) return std::vector<std::string>{};
  std::string lines;
  for (const Found* f : files) lines += PathLine(f->rel);
  std::vector<std::string> args{"hash-object", "--no-filters", "--stdin-paths"};
  if (write) args.insert(args.begin() + 1, "-w");
  auto ids = gitNamesIn(stop, wt, args, std::move(lines));
  if (!ids) return fail(ids.error());
  std::vector<std::string> out = text::fields(ids->empty() ? "" : ids->front());
  if (out.size() != files.size()) {
    return fail(Error::other("git hash-object wrote " + std::to_string(out.size()) + " of " +
                             std::to_string(files.size()) + " files"));
  }
  return out;
}

// What before's tree keeps: left-out files and nested repositories' folders.
struct Kept {
  std::vector<std::string> files;
  std::vector<std::string> folders;
};

// Drops from found what the repository's ignore files keep out (tracked paths never are), and from
// nested the ignored repositories.
Status DropIgnored(std::stop_token stop, const GitWorktree& wt, std::vector<Found>& found,
                   std::vector<std::string>& nested) {
  std::erase_if(found, [&](const Found& f) { return WithinAny(f.rel, nested); });
  std::string names;
  for (const Found& f : found) names += f.rel + '\0';
  auto ignored = gitNamesIn(stop, wt, {"check-ignore", "-z", "--stdin"}, std::move(names), true);
  if (!ignored) return fail(ignored.error());
  std::sort(ignored->begin(), ignored->end());
  std::erase_if(found, [&](const Found& f) {
    return std::binary_search(ignored->begin(), ignored->end(), f.rel);
  });
  std::erase_if(nested, [&](const std::string& n) {
    return gitIn(stop, wt, {"check-ignore", "-q", "--", n}).ok();
  });
  return ok();
}

void AddEntry(std::string& index, const std::string& mode, const std::string& id,
              const std::string& p) {
  index += mode + " " + id + "\t" + p + '\0';
}

// Adds the links found and what before's tree keeps: left-out files and nested repositories as
// they were, and submodules unless a file took their place.
Status AddKept(std::stop_token stop, const GitWorktree& wt,
               const std::map<std::string, Entry>& parent, const std::vector<Found>& found,
               Kept& kept, std::string& index) {
  std::vector<std::string> taken;
  for (const Found& f : found) {
    taken.push_back(f.rel);
    if (f.mode != "120000") continue;
    CmdResult id = gitIn(stop, wt, {"hash-object", "-w", "--no-filters", "--stdin"}, {}, f.target);
    if (!id.ok()) return fail(wrap("git hash-object", *id.error));
    AddEntry(index, f.mode, id.output, f.rel);
  }
  std::sort(taken.begin(), taken.end());
  std::sort(kept.files.begin(), kept.files.end());
  for (const auto& [p, e] : parent) {
    const bool submodule = e.mode == "160000" && !std::binary_search(taken.begin(), taken.end(), p);
    if (submodule || std::binary_search(kept.files.begin(), kept.files.end(), p) ||
        WithinAny(p, kept.folders)) {
      AddEntry(index, e.mode, e.id, p);
    }
  }
  return ok();
}

// The tree of index ("mode id\tpath" entries), written through the worktree's own index file.
Result<std::string> WriteIndexTree(std::stop_token stop, const GitWorktree& wt, std::string index) {
  if (CmdResult empty = gitIn(stop, wt, {"read-tree", "--empty"}); !empty.ok()) {
    return fail(wrap("git read-tree", *empty.error));
  }
  CmdResult filled = gitIn(stop, wt, {"update-index", "-z", "--index-info"}, {}, std::move(index));
  if (!filled.ok()) return fail(wrap("git update-index", *filled.error));
  CmdResult tree = gitIn(stop, wt, {"write-tree"});
  if (!tree.ok()) return fail(wrap("git write-tree", *tree.error));
  return std::move(tree.output);
}

}  // namespace

Result<Snapshot> SnapshotTree(std::stop_token stop, const GitWorktree& wt,
                              const std::string& before, uint64_t max_file_bytes,
                              uint64_t max_commit_bytes) {
  auto parent = ReadTree(stop, wt, before);
  if (!parent) return fail(parent.error());
  std::vector<Found> found;
  Snapshot out;
  if (auto st = Walk(wt, *parent, max_file_bytes, found, out.nested); !st) return fail(st.error());
  Kept kept{{}, out.nested};
  if (auto st = DropIgnored(stop, wt, found, out.nested); !st) return fail(st.error());

  // Left out: kept as before had them, named when new or changed.
  std::vector<const Found*> files, left_tracked;
  uint64_t total = 0;
  for (const Found& f : found) {
    if (f.mode != "120000" && (f.size > max_file_bytes || f.not_text)) {
      kept.files.push_back(f.rel);
      auto was = parent->find(f.rel);
      if (was != parent->end() && was->second.mode.starts_with("100")) {
        left_tracked.push_back(&f);
      } else {
        (f.size > max_file_bytes ? out.large : out.not_text).push_back(f.rel);
      }
      continue;
    }
    total += f.size;
    if (f.mode != "120000") files.push_back(&f);
  }
  auto same = HashFiles(stop, wt, left_tracked, false);
  if (!same) return fail(same.error());
  for (size_t i = 0; i < left_tracked.size(); ++i) {
    const Found& f = *left_tracked[i];
    if ((*same)[i] == parent->at(f.rel).id) continue;
    (f.size > max_file_bytes ? out.large : out.not_text).push_back(f.rel);
  }
  if (max_commit_bytes != 0 && total > max_commit_bytes) {
    return fail(Error::other("the commit would hold " + std::to_string(total >> 20) +
                             " MiB, more than the " + std::to_string(max_commit_bytes >> 20) +
                             " MiB a worktree may take (\"worktreeMaxMiB\" of the executor "
                             "section)"));
  }
  auto ids = HashFiles(stop, wt, files, true);
  if (!ids) return fail(ids.error());
  std::string index;
  for (size_t i = 0; i < files.size(); ++i)
    AddEntry(index, files[i]->mode, (*ids)[i], files[i]->rel);
  if (auto st = AddKept(stop, wt, *parent, found, kept, index); !st) return fail(st.error());
  auto tree = WriteIndexTree(stop, wt, std::move(index));
  if (!tree) return fail(tree.error());
  out.tree = std::move(*tree);
  for (auto* list : {&out.large, &out.not_text, &out.nested}) std::sort(list->begin(), list->end());
  return out;
}

}  // namespace ludra::executor
