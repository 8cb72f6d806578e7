// The write-ahead log's writes, gathered. SQLite writes each frame of the log as two writes (its
// 24-byte head, then the page), so a commit of a row with a brief of megabytes was over a thousand
// system calls, all under the writer's lock. The process's default VFS is the system's own with
// one change: a log file holds back the writes that follow each other (up to a megabyte) and
// hands them to the system in writes of 64 KiB (the most it takes in one is 128 KiB): when a
// commit's last frame is written, so before any other connection can see the commit and with its
// error, if any, failing it; when a write does not follow the ones held; and before anything else
// is done with the file (a read, a sync, its size, a truncation, its closing). The bytes, their
// places on the file and their order are the ones SQLite gives.
#pragma once

#include <cstdint>

namespace ludra::store {

// Makes the gathering VFS the process's default. Call once, after SQLite's configuration and
// before the first connection opens; false when SQLite refused it (connections then use the
// system's VFS as it is).
bool GatherLogWrites();

// Writes handed to the system for log files so far, in the whole process (for tests).
uint64_t LogWritesIssuedForTest();

}  // namespace ludra::store
