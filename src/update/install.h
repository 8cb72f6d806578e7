// The one way a program replaces its own executable: a downloaded file is checked against the
// SHA-256 it was offered with and must itself answer "--version" with a newer build before it is
// moved over the executable. Every failure removes the download, so no ".new" file stays behind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ludra::update {

// Whether two hexadecimal digests are the same, letter case ignored.
bool SameDigest(std::string_view a, std::string_view b);

// The build number an executable reports for "--version" (run with a 5-second limit), 0 when it
// cannot be run, fails, or prints no comparable version.
int64_t ProbeBuild(const std::string& path);

// Makes a download mode 0755 and runs it with "--version": it must report a build above
// above_build. On failure the download is removed ("new executable: ...").
[[nodiscard]] Status CheckNewBuild(const std::string& fresh, int64_t above_build);

// Checks a download: its SHA-256 must equal want (case ignored), it is made mode 0755, and it must
// report a build above above_build when run with "--version". On any failure the download is
// removed; a wrong digest is "checksum mismatch: got X want Y".
[[nodiscard]] Status VerifyDownload(const std::string& fresh, std::string_view want,
                                    int64_t above_build);

// Copies src to dst (created or truncated with mode 0755).
[[nodiscard]] Status CopyFile(const std::string& src, const std::string& dst);

// Renames fresh over exe; on failure removes fresh and answers "replace binary: ...".
[[nodiscard]] Status Replace(const std::string& fresh, const std::string& exe);

// Replaces the process with exe, given argv[0] = exe and then args, and the current environment.
// Returns only when that fails, with the reason.
Error ReExec(const std::string& exe, const std::vector<std::string>& args);

}  // namespace ludra::update
