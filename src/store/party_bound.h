// The bound on what one party keeps on the disk, as the file store and the backups apply it
// (disk_room.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ludra::store {

// Whether a party holding stored bytes may keep more within bound (0: no bound).
bool PartyBoundAllows(uint64_t stored, uint64_t more, uint64_t bound);

// The refusal (no_room): what, then kPartyBoundText, detail ("3 MiB stored, 2 MiB more") and the
// bound.
Error PartyBoundRefusal(std::string_view what, std::string_view detail, uint64_t bound);

// Bytes as a refusal names them: "N bytes" below a MiB, else whole MiB.
std::string AmountText(uint64_t bytes);

}  // namespace ludra::store
