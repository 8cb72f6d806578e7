// Inside the store the shared records go by their plain names (Task, Worker, StrList...).
#pragma once

namespace ludra::records {}

namespace ludra::store {
using namespace ludra::records;  // NOLINT(google-build-using-namespace)
}  // namespace ludra::store
