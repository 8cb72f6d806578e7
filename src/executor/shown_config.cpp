/*
 * Makes a copy of the repository's git configuration that is fit to show the box.
 * WriteShownGitConfig lists the shared folder's "config" with git, with includes off and
 * NUL-separated entries. CleanGitConfig keeps only the entries Kept allows and writes them back as
 * a configuration file. WithoutUserInfo takes the user part out of addresses in subsection names
 * and values, and Quoted escapes each name or value. The result goes to a fresh temporary file
 * whose path the caller owns.
 */
#include "executor/shown_config.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <initializer_list>
#include <iterator>

#include "base/fd.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/proc.h"
#include "base/text.h"
#include "executor/git_guard.h"

namespace ludra::executor {

namespace {

// The largest configuration read; what lies beyond is not shown.
constexpr size_t kMaxConfig = size_t{1} << 20;

// The entries git in the box needs to read the repository and make commits there; any other key
// may hold a secret (a password under a name no list foresees), so none is shown.
bool Kept(std::string_view section, bool sub, std::string_view key) {
  // Keys kept in the plain "core" section; the match is exact against the lowercased key.
  static constexpr std::string_view kCore[] = {"repositoryformatversion",
                                               "bare",
                                               "filemode",
                                               "logallrefupdates",
                                               "symlinks",
                                               "ignorecase",
                                               "precomposeunicode",
                                               "autocrlf",
                                               "eol",
                                               "safecrlf",
                                               "quotepath",
                                               "abbrev",
                                               "bigfilethreshold",
                                               "compression",
                                               "checkstat",
                                               "trustctime"};
  const auto among = [&](std::initializer_list<std::string_view> keys) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  };
  // sub is whether the name had a subsection, so "core.x.bare" is dropped while "core.bare" is
  // kept.
  if (section == "core" && !sub) {
    return std::find(std::begin(kCore), std::end(kCore), key) != std::end(kCore);
  }
  if (section == "extensions" && !sub) {
    return among({"objectformat", "compatobjectformat", "refstorage"});
  }
  if (section == "user" && !sub) return among({"name", "email"});
  if (section == "init" && !sub) return key == "defaultbranch";
  if (section == "branch" && sub) return among({"remote", "merge", "rebase"});
  // Only a remote's refspec is kept, so its url, which may carry a password, never reaches the
  // copy.
  if (section == "remote" && sub) return key == "fetch";
  return false;
}

// value picks how newline and tab are written: as "\n" and "\t" escapes inside a value, and as a
// space inside a subsection name so the section header stays on one line.
std::string Quoted(std::string_view s, bool value) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += value ? "\\n" : " ";
        break;
      case '\t':
        out += value ? "\\t" : " ";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

// Non-empty and digits only: "host:8080" ends in a port, "user:pass" does not.
bool IsPort(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::string WithoutUserInfo(std::string_view value) {
  std::string out;
  size_t from = 0;
  while (true) {
    // Each "://" starts an address that runs to the next blank; from marks how much of value has
    // been copied to out.
    size_t scheme = value.find("://", from);
    if (scheme == std::string_view::npos) break;
    size_t start = scheme + 3;
    size_t end = value.find_first_of(" \t\n", start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view rest = value.substr(start, end - start);
    std::string_view first = rest.substr(0, rest.find_first_of("/?#"));
    size_t at = first.rfind('@');
    if (at == std::string_view::npos) {
      // "user:pa/ss@host": the first element ends inside the password.
      size_t colon = first.find(':');
      if (colon != std::string_view::npos && !IsPort(first.substr(colon + 1))) at = rest.rfind('@');
    }
    out.append(value.substr(from, start - from));
    // With no user part, from stays at start, so the whole address is copied on the next pass or
    // by the final append.
    from = at == std::string_view::npos ? start : start + at + 1;
  }
  out.append(value.substr(from));
  return out;
}

std::string CleanGitConfig(std::string_view listing) {
  std::string out;
  std::string header;  // the section line written last
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t end = listing.find('\0', pos);
    if (end == std::string_view::npos) end = listing.size();
    std::string_view entry = listing.substr(pos, end - pos);
    pos = end + 1;
    size_t nl = entry.find('\n');
    std::string_view name = entry.substr(0, nl);
    size_t first = name.find('.'), last = name.rfind('.');
    // The name needs a section and a key: "core.bare" has one dot, and "branch.main.remote" gives
    // the subsection "main". Names with no dot, a leading dot or a trailing dot are skipped.
    if (first == std::string_view::npos || first == 0 || last + 1 >= name.size()) continue;
    std::string section = text::to_lower(name.substr(0, first));
    std::string key = text::to_lower(name.substr(last + 1));
    if (!Kept(section, last > first, key)) continue;
    std::string line = "[" + section;
    if (last > first)
      line += " " + Quoted(WithoutUserInfo(name.substr(first + 1, last - first - 1)), false);
    line += "]\n";
    // A header is written only when it differs from the last one, so consecutive entries share it
    // and a section that comes back after another gets a new one.
    if (line != header) {
      out += line;
      header = std::move(line);
    }
    out += "\t" + key;
    // An entry without "\n" came as "key\0" and is written as a bare key, which git reads as true.
    if (nl != std::string_view::npos) {
      out += " = " + Quoted(WithoutUserInfo(entry.substr(nl + 1)), true);
    }
    out += "\n";
  }
  return out;
}

Result<std::string> WriteShownGitConfig(std::stop_token stop, const std::string& git_common_dir) {
  auto failed = [](Error e) { return fail(wrap("show the git configuration", std::move(e))); };
  const std::string config = path::join(git_common_dir, "config");
  proc::Options opts;
  opts.env = GitEnv();
  opts.stop = std::move(stop);
  opts.timeout = GitDeadline();
  opts.merge_stderr = false;
  opts.output_cap = kMaxConfig;
  std::string listing;
  struct stat st {};
  // When there is no config file, the listing stays empty and an empty copy is written instead of
  // failing.
  if (::lstat(config.c_str(), &st) == 0) {
    auto out =
        proc::run(GitArgv({"config", "--file", config, "--no-includes", "--list", "-z"}), opts);
    if (!out) return failed(out.error());
    if (!out->success()) return failed(Error::other("git config: " + out->status_text()));
    listing = std::move(out->output);
  }
  std::string tmpl = path::join(fs::temp_dir(), "ludra-gitconfig-XXXXXX");
  // mkstemp fills in the XXXXXX of tmpl in place, which is why tmpl is the path returned.
  Fd fd(::mkstemp(tmpl.data()));
  if (!fd.valid()) return failed(fs::os_failure("mkstemp", tmpl, errno));
  const std::string text = CleanGitConfig(listing);
  // A failed fchmod counts as a failed write.
  bool written = ::fchmod(fd.get(), 0644) == 0;
  for (size_t at = 0; written && at < text.size();) {
    ssize_t n = ::write(fd.get(), text.data() + at, text.size() - at);
    // An interrupted write is retried, and a zero or negative count ends the loop as a failure;
    // partial writes advance at.
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) at += static_cast<size_t>(n);
  }
  if (!written) {
    // errno is read before unlink, which could change it, and the half-written file is removed so
    // no copy is left behind.
    Error e = fs::os_failure("write", tmpl, errno);
    (void)::unlink(tmpl.c_str());
    return failed(std::move(e));
  }
  return tmpl;
}

}  // namespace ludra::executor
