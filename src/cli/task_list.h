// Reading a list of tasks as its text arrives, so that a board of any size is never held whole.
#pragma once

#include "cli/record_reader.h"
#include "records/task.h"

namespace ludra::cli {

using TaskListDecoder = ListDecoder<records::Task>;

}  // namespace ludra::cli
