// "read_file", "write_file", "edit" and "list": every path goes through Resolve and every file is
// opened beneath the work folder without following links.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "executor/paths.h"
#include "executor/tool_impl.h"

namespace ludra::executor::detail {

namespace {

// Whom the file tools write as: a root runner writes as its box's user, so nothing they write is
// root's that the box chose the content or rights of.
std::optional<uid_t> FileOwner(const Box& box) {
  // A runner that is not root writes files as itself and cannot give them to another user, so no
  // owner is passed and nothing is chowned.
  if (::geteuid() != 0) return std::nullopt;
  return HostUserId(box);
}

// Lines that read_file returns when the caller gives no limit or a limit below 1.
constexpr int64_t kDefaultReadLimit = 600;
// Byte bound shared by a read_file body and a list answer, matching the 64 KiB in their notices.
constexpr size_t kMaxReadBody = 65536;
constexpr size_t kMaxListNames = 65536;

struct ReadArgs {
  std::string path;
  int64_t offset = 0;
  int64_t limit = 0;
  static constexpr auto json_fields() {
    return std::tuple{json::field("path", &ReadArgs::path),
                      json::field("offset", &ReadArgs::offset),
                      json::field("limit", &ReadArgs::limit)};
  }
};

struct WriteArgs {
  std::string path;
  std::string content;
  static constexpr auto json_fields() {
    return std::tuple{json::field("path", &WriteArgs::path),
                      json::field("content", &WriteArgs::content)};
  }
};

struct EditArgs {
  std::string path;
  std::string old_text;
  std::string new_text;
  static constexpr auto json_fields() {
    return std::tuple{json::field("path", &EditArgs::path), json::field("old", &EditArgs::old_text),
                      json::field("new", &EditArgs::new_text)};
  }
};

struct PathArgs {
  std::string path;
  static constexpr auto json_fields() { return std::tuple{json::field("path", &PathArgs::path)}; }
};

// Every failure is wrapped as "read file: ...", whether opening (a missing file, or a path that
// would leave the work folder) or reading fails.
Result<std::string> ReadWorkFile(const WorkPath& wp) {
  auto fd = OpenBeneath(wp, O_RDONLY);
  if (!fd) return fail(wrap("read file", fd.error()));
  auto data = ReadAll(fd->get(), wp.path);
  if (!data) return fail(wrap("read file", data.error()));
  return data;
}

// Replaces the content of wp's file, creating it with mode 0644 when it is new. The content goes
// to a temporary file beside it that is renamed over it once whole, with the old file's rights
// but never its set-uid, set-gid or sticky bit, so a write that fails (a full disk) leaves the old
// file as it was. The file is owner's (user and group) when set: the box's, never the runner's. A
// file with a second name may be the same file as one outside the work folder (a hard link), so
// it is refused.
Status WriteWorkFile(const WorkPath& wp, const Fd& dir, std::string_view content,
                     std::optional<uid_t> owner) {
  const std::string leaf = LeafName(wp);
  // A new file gets 0644; an existing file's lower nine permission bits replace this below.
  mode_t mode = 0644;
  if (auto old = OpenLeaf(wp, dir, O_RDONLY); old) {
    struct stat st {};
    if (::fstat(old->get(), &st) != 0) {
      return fail(wrap("write file", fs::os_failure("fstat", wp.path, errno)));
    }
    if (S_ISDIR(st.st_mode))
      return fail(wrap("write file", fs::os_failure("open", wp.path, EISDIR)));
    // A single link count is required because the rename below replaces only this name, while a
    // write through another name would reach the outside file.
    if (st.st_nlink > 1) {
      return fail(Error::bad_input("write file: " + wp.path + " has " +
                                   std::to_string(st.st_nlink) + " hard links"));
    }
    mode = st.st_mode & 0777;
  } else if (old.error().code != Errc::not_found) {
    return fail(wrap("write file", old.error()));
  }

  std::string tmp_name;
  Fd tmp;
  // O_EXCL makes each try either create a new file or fail with EEXIST, so an existing file of the
  // same name is never opened; up to 16 names are tried, and any other error stops at once.
  for (int attempt = 0; attempt < 16 && tmp.get() < 0; ++attempt) {
    auto noise = crypto::random_bytes(6);
    // The leaf is cut to 200 bytes so that the dot, the ".ludra-" tag and twelve hex characters
    // from six random bytes stay well inside a 255-byte name; if random bytes fail, the try number
    // stands in for them.
    tmp_name = "." + leaf.substr(0, 200) + ".ludra-" +
               (noise ? crypto::hex(*noise) : std::to_string(attempt));
    tmp = Fd(::openat(dir.get(), tmp_name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (tmp.get() < 0 && errno != EEXIST) break;
  }
  if (tmp.get() < 0) return fail(wrap("write file", fs::os_failure("create", wp.path, errno)));
  // Every failure after the temporary file exists removes it, so a failed write leaves no stray
  // file beside the target.
  const auto discard = [&](Error e) {
    (void)::unlinkat(dir.get(), tmp_name.c_str(), 0);
    return fail(wrap("write file", std::move(e)));
  };
  if (auto st = WriteAll(tmp.get(), content, wp.path); !st) return discard(st.error());
  // The file was created 0600 and owned by the runner, so the box's user cannot see partial
  // content before fchmod and rename.
  if (owner && ::fchown(tmp.get(), *owner, *owner) != 0) {
    return discard(fs::os_failure("chown", wp.path, errno));
  }
  if (::fchmod(tmp.get(), mode) != 0) return discard(fs::os_failure("chmod", wp.path, errno));
  // The close is checked because some write errors are only reported when the descriptor closes;
  // renaming before that could install a short file.
  if (int err = tmp.close(); err != 0) return discard(fs::os_failure("close", wp.path, err));
  // Both names are in the same open folder, so the rename replaces the old file in one step and
  // readers see either the old or the new content.
  if (::renameat(dir.get(), tmp_name.c_str(), dir.get(), leaf.c_str()) != 0) {
    return discard(fs::os_failure("rename", wp.path, errno));
  }
  return ok();
}

// Splits on '\n' only and always returns at least one element: "" gives [""], and "a\nb\n" gives
// ["a", "b", ""], so a trailing newline counts as one more empty line.
std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(s.substr(start));
      return lines;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

Result<std::string> ReadFile(const std::string& work_dir, std::string_view args) {
  auto a = DecodeArgs<ReadArgs>(args);
  if (!a) return fail(a.error());
  auto wp = Resolve(work_dir, a->path);
  if (!wp) return fail(wp.error());
  auto data = ReadWorkFile(*wp);
  if (!data) return fail(data.error());

  std::vector<std::string_view> lines = SplitLines(*data);
  const int64_t n = static_cast<int64_t>(lines.size());
  const int64_t offset = std::max<int64_t>(a->offset, 1);
  // n is never 0 (an empty file is one empty line), so an offset of 1 always reads.
  if (n < offset) {
    return "[file " + a->path + " has " + std::to_string(n) + " lines; offset " +
           std::to_string(offset) + " is past the end]";
  }
  const int64_t limit = a->limit < 1 ? kDefaultReadLimit : a->limit;
  // offset <= n here, so comparing limit with what remains cannot overflow.
  const int64_t last = limit > n - offset ? n : offset + limit - 1;

  std::string body;
  // Appending stops once the body passes 64 KiB, so a huge range is not copied before being cut.
  for (int64_t i = offset - 1; i < last && body.size() <= kMaxReadBody; ++i) {
    if (i > offset - 1) body += '\n';
    body.append(lines[static_cast<size_t>(i)]);
  }
  body = fmt::cut_bytes_raw(body, kMaxReadBody,
                            "\n… [truncated at 64 KiB — narrow the range with a smaller limit]");

  std::string out = "[" + a->path + " lines " + std::to_string(offset) + "-" +
                    std::to_string(last) + " of " + std::to_string(n) + "]\n" + body;
  // The footer appears only when lines remain after last, even if the body was cut at 64 KiB
  // first.
  if (last < n) {
    out += "\n[" + std::to_string(n - last) +
           " more lines below — call read_file with offset=" + std::to_string(last + 1) +
           " to continue]";
  }
  return out;
}

Result<std::string> WriteFile(const std::string& work_dir, std::string_view args,
                              std::optional<uid_t> owner) {
  auto a = DecodeArgs<WriteArgs>(args);
  if (!a) return fail(a.error());
  auto wp = Resolve(work_dir, a->path);
  if (!wp) return fail(wp.error());
  // true asks OpenParent to create missing folders, as the tool's description promises, owned by
  // owner when one is set.
  auto dir = OpenParent(*wp, true, owner);
  if (!dir) return fail(wrap("create dirs", dir.error()));
  if (auto st = WriteWorkFile(*wp, *dir, a->content, owner); !st) return fail(st.error());
  // The count is of bytes in the content, not of lines or characters.
  return "wrote " + std::to_string(a->content.size()) + " bytes to " + a->path;
}

// Non-overlapping occurrences of needle; an empty needle occurs at every character boundary, so
// only the count of an empty text (one) matters.
size_t CountOccurrences(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return hay.empty() ? 1 : 2;
  size_t count = 0;
  for (size_t pos = hay.find(needle); pos != std::string_view::npos;
       pos = hay.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

Result<std::string> Edit(const std::string& work_dir, std::string_view args,
                         std::optional<uid_t> owner) {
  auto a = DecodeArgs<EditArgs>(args);
  if (!a) return fail(a.error());
  auto wp = Resolve(work_dir, a->path);
  if (!wp) return fail(wp.error());
  auto data = ReadWorkFile(*wp);
  if (!data) return fail(data.error());
  // Exactly one occurrence is required so the edit has only one possible meaning; an empty old
  // text matches only in an empty file, where the new text becomes the whole content.
  size_t count = CountOccurrences(*data, a->old_text);
  if (count == 0) return fail(Error::bad_input("old string not found in " + a->path));
  if (count > 1) return fail(Error::bad_input("old string is not unique in " + a->path));
  // With one occurrence, find returns its position, so this replaces exactly the counted match.
  data->replace(data->find(a->old_text), a->old_text.size(), a->new_text);
  // false: the file was just read, so its folder exists and none is created.
  auto dir = OpenParent(*wp, false);
  if (!dir) return fail(wrap("write file", dir.error()));
  if (auto st = WriteWorkFile(*wp, *dir, *data, owner); !st) return fail(st.error());
  return "edited " + a->path;
}

Result<std::string> List(const std::string& work_dir, std::string_view args) {
  auto a = DecodeArgs<PathArgs>(args);
  if (!a) return fail(a.error());
  // An empty path lists the top of the work folder.
  if (a->path.empty()) a->path = ".";
  auto wp = Resolve(work_dir, a->path);
  if (!wp) return fail(wp.error());
  auto fd = OpenBeneath(*wp, O_RDONLY | O_DIRECTORY);
  if (!fd) return fail(wrap("read dir", fd.error()));
  DIR* d = ::fdopendir(fd->get());
  if (d == nullptr) return fail(wrap("read dir", fs::os_failure("fdopendir", wp->path, errno)));
  // After fdopendir the DIR owns the descriptor; releasing it keeps Fd from closing it a second
  // time.
  fd->release();  // closedir closes it
  std::vector<std::string> names;
  bool more = false;
  // readdir returns null both at the end and on error, so errno is cleared before each call and
  // read afterwards to tell the two apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    // A folder of millions of names would make an answer no model reads and the runner's memory
    // pay for it.
    if (names.size() >= kMaxListNames) {
      more = true;
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some filesystems do not fill d_type; lstat-style fstatat marks a link to a folder as a plain
    // name, as d_type would.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir =
          ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    names.push_back(is_dir ? name + "/" : name);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return fail(wrap("read dir", fs::os_failure("readdirent", wp->path, err)));
  // Sorting makes the listing the same on every call, whatever order the filesystem returns names
  // in.
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += '\n';
    out += n;
    // Joining stops just past 64 KiB; the cut below then trims to the bound and adds the notice.
    if (out.size() > kMaxReadBody) break;
  }
  if (more || out.size() > kMaxReadBody) {
    out = fmt::cut_bytes_raw(out, kMaxReadBody, "");
    out += "\n… [listing cut: the folder holds more than this answer shows]";
  }
  return out;
}

}  // namespace

// Reading writes nothing, so unlike the write and edit tools this needs no box or owner.
Tool ReadFileTool() {
  return {{"read_file",
           "Read a workspace file. Returns a line range with a `[path lines A-B of N]` header. For "
           "a large file, DON'T read from the top and stop — grep to find the target line, then "
           "read that slice with `offset`/`limit` (or page down using the offset the footer "
           "suggests).",
           R"j({"type":"object","required":["path"],"additionalProperties":false,"properties":)j"
           R"j({"path":{"type":"string","description":"workspace-relative path"},)j"
           R"j("offset":{"type":"integer","description":"1-based start line (default 1)"},)j"
           R"j("limit":{"type":"integer","description":"max lines to return (default 600)"}}})j"},
          [](std::stop_token, const std::string& dir, std::string_view args) {
            return ReadFile(dir, args);
          }};
}

Tool WriteFileTool(const Box& box) {
  return {{"write_file", "Create/overwrite a workspace file (creates parent dirs).",
           R"j({"type":"object","required":["path","content"],"additionalProperties":false,)j"
           R"j("properties":{"path":{"type":"string"},"content":{"type":"string"}}})j"},
          [owner = FileOwner(box)](std::stop_token, const std::string& dir, std::string_view args) {
            return WriteFile(dir, args, owner);
          }};
}

Tool EditTool(const Box& box) {
  return {{"edit", "Replace exactly one occurrence of `old` with `new` in a workspace file.",
           R"j({"type":"object","required":["path","old","new"],"additionalProperties":false,)j"
           R"j("properties":{"path":{"type":"string"},"old":{"type":"string"},)j"
           R"j("new":{"type":"string"}}})j"},
          [owner = FileOwner(box)](std::stop_token, const std::string& dir, std::string_view args) {
            return Edit(dir, args, owner);
          }};
}

Tool ListTool() {
  return {{"list", "List a workspace directory's entries (dirs end in /).",
           R"j({"type":"object","additionalProperties":false,"properties":)j"
           R"j({"path":{"type":"string","description":"defaults to ."}}})j"},
          [](std::stop_token, const std::string& dir, std::string_view args) {
            // The stop token is ignored: listing is one folder read bounded by kMaxListNames.
            return List(dir, args);
          }};
}

}  // namespace ludra::executor::detail
