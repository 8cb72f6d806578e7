// What /proc tells of a running process.
#pragma once

namespace ludra::testing {

// The threads of process pid (0: this one); -1 when it cannot be read.
int ThreadCount(int pid = 0);

}  // namespace ludra::testing
