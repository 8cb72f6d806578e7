#include "base/allocator.h"

#include <malloc.h>

namespace ludra {

namespace {
// Blocks past 32 MiB (where glibc's own adaptation ends up at the most) are mapped of their own
// and unmapped when freed. Up to 2 MiB free at a heap's top stays for the next requests: more is
// handed back when a free leaves it there. malloc_trim never shrinks the top of a thread's arena,
// so a larger figure would keep what a crowd's bodies took (megabytes in each arena) for good.
constexpr int kMmapThreshold = 32 << 20;
constexpr int kTrimThreshold = 2 << 20;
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
