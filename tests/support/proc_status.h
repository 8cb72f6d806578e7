// What /proc tells of a running process.
#pragma once

#include <string>

namespace ludra::testing {

// The threads of process pid (0: this one); -1 when it cannot be read.
int ThreadCount(int pid = 0);

// A length in seconds for "sleep" that no other process of this machine sleeps: a test finds its
// own sleep among the processes by it.
std::string UniqueSleepSeconds();

// Whether some process of this machine runs "sleep SECS".
bool SleepRunning(const std::string& secs);

}  // namespace ludra::testing
