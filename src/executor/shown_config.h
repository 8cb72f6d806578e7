// The repository's configuration as the box is shown it. The shared git folder is shown read-only
// so git in the box reads history, but its "config" can hold what lets anyone in: a bearer token
// in http.extraHeader, a credential helper, a password in a remote's address, an included file
// kept elsewhere. The box gets a copy without them in its place.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ludra::executor {

// value with the user part of every address in it taken out ("https://u:p@host/x" becomes
// "https://host/x"). A password may hold "/", so the user part runs to the last "@" of an
// address whose first element holds a ":" that is no port number.
std::string WithoutUserInfo(std::string_view value);

// A configuration file holding the entries of listing ("git config --list -z": "key\nvalue\0" or
// "key\0" each) that git needs to read a repository and commit there, from a list of keys (core
// settings of the format and the worktree, extensions, the identity, branches' upstreams, remotes'
// refspecs), with user parts of addresses taken out of subsection names; every other key is left
// out, whatever its name.
std::string CleanGitConfig(std::string_view listing);

// Writes CleanGitConfig of git_common_dir's "config" to a new file under the temporary folder,
// readable by everyone (it holds nothing secret), and returns its path; the caller removes it.
// Errors: "show the git configuration: ...".
[[nodiscard]] Result<std::string> WriteShownGitConfig(std::stop_token stop,
                                                      const std::string& git_common_dir);

}  // namespace ludra::executor
