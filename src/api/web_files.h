// The files of web/ (page templates, the web-app manifest, the service worker, the vector icon),
// compiled into the program so that it serves them without reading anything from disk.
#pragma once

#include <string_view>

namespace ludra::api {

// The bytes of the web/ file with this base name; empty when there is none.
std::string_view WebFile(std::string_view name);

}  // namespace ludra::api
