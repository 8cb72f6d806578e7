// The providers written by hand: each needs more than one request for an operation, or a request
// routine of its own.
#pragma once

#include <memory>

#include "tracker/tracker.h"

namespace ludra::tracker {

std::unique_ptr<Provider> MakeAzureDevOps();
std::unique_ptr<Provider> MakeJira();
std::unique_ptr<Provider> MakeLinear();
std::unique_ptr<Provider> MakeMonday();
std::unique_ptr<Provider> MakeRedmine();
std::unique_ptr<Provider> MakeServiceNow();
std::unique_ptr<Provider> MakeShortcut();

}  // namespace ludra::tracker
