#include "base/allocator.h"

#include <malloc.h>

namespace ludra {

namespace {
// Where glibc's own adaptation ends up at the most: blocks past 32 MiB are mapped of their own
// (and unmapped when freed), and up to 64 MiB free at a heap's top stays for the next requests.
constexpr int kMmapThreshold = 32 << 20;
constexpr int kTrimThreshold = 64 << 20;
}  // namespace

void settle_allocator() {
  (void)::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  (void)::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

bool return_free_memory(size_t min_free) {
  struct mallinfo2 info = ::mallinfo2();
  if (info.fordblks <= min_free) return false;
  return ::malloc_trim(0) != 0;
}

}  // namespace ludra
