// The installer scripts' templates (src/api/installers), compiled into the program.
#pragma once

#include <string_view>

namespace ludra::api {

// The bytes of the installer template with this base name; empty when there is none.
std::string_view InstallerTemplate(std::string_view name);

}  // namespace ludra::api
