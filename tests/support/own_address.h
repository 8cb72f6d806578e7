// This machine's own addresses as tests reach them: a stand-in bound to one is a service on the
// coordinator's machine that loopback rules alone would not catch.
#pragma once

#include <optional>
#include <string>

namespace ludra::testing {

// One IPv4 address of this machine's interfaces that is neither loopback nor link-local, in
// numeric form; nullopt when the machine has only loopback (tests that need one skip).
std::optional<std::string> OwnOutsideIPv4();

}  // namespace ludra::testing
