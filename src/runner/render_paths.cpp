#include "runner/render_paths.h"

#include <optional>

#include "base/fmt.h"
#include "base/path.h"

namespace ludra::runner {

namespace {

constexpr std::string_view kWhy =
    " (absolute paths, \"..\" and names beginning with \".\" are refused unless they lie under "
    "one of the render section's allowedRoots)";

bool HasControl(std::string_view p) {
  for (unsigned char c : p) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Whether a relative path stays below the folder it is joined to: no ".." element and no name
// beginning with ".".
bool StaysBelow(std::string_view rel) {
  return !path::has_parent_element(rel) && !path::has_hidden_element(rel);
}

// p as a host path for a job in base (relative to the login folder when base is relative), or
// nothing when p leaves base and lies under none of roots.
std::optional<std::string> Confined(std::string_view base, std::string_view p,
                                    const StrList& roots) {
  if (p.empty() || HasControl(p)) return std::nullopt;
  const std::string clean_base = base.empty() ? "" : path::clean(base);
  std::string target;  // where p leads, when that is an absolute path
  if (path::is_abs(p)) {
    target = path::clean(p);
  } else if (path::is_abs(clean_base)) {
    target = path::join(clean_base, p);
  }
  if (!target.empty()) {
    for (const std::string& root : roots) {
      if (path::is_abs(root) && path::within(path::clean(root), target)) return target;
    }
  }
  std::string rel(p);
  if (path::is_abs(p)) {
    if (!path::is_abs(clean_base) || !path::within(clean_base, target)) return std::nullopt;
    auto r = path::rel(clean_base, target);
    if (!r) return std::nullopt;
    rel = *r;
  }
  if (!StaysBelow(rel)) return std::nullopt;
  if (!clean_base.empty()) return path::join(clean_base, rel);
  // A relative folder goes to a remote shell's mkdir and cd: one that begins with "-" would be
  // read as an option there.
  std::string out = path::clean(rel);
  return out.starts_with('-') ? "./" + out : out;
}

}  // namespace

Result<std::string> JobFolder(const RenderConfig& section, std::string_view workdir) {
  if (workdir.empty()) return section.work_dir;
  if (auto folder = Confined(section.work_dir, workdir, section.allowed_roots)) return *folder;
  return fail(Errc::forbidden, "render: workdir " + fmt::quote(workdir) +
                                   " is not a folder under the render section's workDir" +
                                   std::string(kWhy));
}

Result<std::string> OutputPath(const RenderConfig& section, const std::string& job_folder,
                               std::string_view output) {
  if (auto p = Confined(job_folder, output, section.allowed_roots)) return *p;
  return fail(Errc::forbidden, "render: output " + fmt::quote(output) +
                                   " is outside the job's folder" + std::string(kWhy));
}

Status CheckInputName(std::string_view name) {
  if (!name.empty() && name.front() == '.') {
    return fail(Errc::forbidden, "input name " + fmt::quote(name) + " begins with \".\"");
  }
  return {};
}

}  // namespace ludra::runner
