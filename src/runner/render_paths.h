// Where a render job's paths lead on its host. A job works in its folder: the render section's
// workDir (the login folder when that is empty), or a folder a task's "workdir=" names under it.
// Its inputs land there and its outputs are read from there. A path that would leave it (an
// absolute one, one with a ".." element, or one through a name beginning with ".", where a login
// folder keeps .ssh and .bashrc) is refused unless it lies under one of the section's
// allowedRoots. The paths are judged as written: the host is never asked where its links lead.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "runner/config.h"

namespace ludra::runner {

// The job's folder for a task's "workdir=" value; an empty value gives workDir itself. Error:
// "render: workdir %q is not a folder under the render section's workDir (...)".
[[nodiscard]] Result<std::string> JobFolder(const RenderConfig& section, std::string_view workdir);

// The host path of the output a task names, for the job's folder. Error: "render: output %q is
// outside the job's folder (...)".
[[nodiscard]] Result<std::string> OutputPath(const RenderConfig& section,
                                             const std::string& job_folder,
                                             std::string_view output);

// Refuses an input file name (the last element of its record's name) that names a hidden file,
// which would land beside a login folder's settings. Error: "input name %q begins with
// \".\"".
[[nodiscard]] Status CheckInputName(std::string_view name);

}  // namespace ludra::runner
