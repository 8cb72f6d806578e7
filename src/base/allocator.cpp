#include "base/allocator.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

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

namespace {

using WarmClock = std::chrono::steady_clock;

struct Kept {
  WarmBlock block;
  WarmClock::time_point since;
};

struct WarmBlocks {
  std::mutex mu;
  std::vector<Kept> kept;  // a handful at most: kWarmBytes over kWarmMin
  size_t bytes = 0;

  // Frees what has been idle for kWarmIdleSeconds, mu held.
  void DropIdleLocked(WarmClock::time_point now) {
    std::erase_if(kept, [&](const Kept& k) {
      if (now - k.since < std::chrono::seconds(kWarmIdleSeconds)) return false;
      std::free(k.block.data);
      bytes -= k.block.size;
      return true;
    });
  }
};

WarmBlocks& Warm() {
  static auto* w = new WarmBlocks;  // never destroyed: blocks may be given back at exit
  return *w;
}

// Large blocks are made in steps of kWarmMin, so one kept can serve the next of about its size.
size_t WarmSize(size_t n) { return (n + kWarmMin - 1) / kWarmMin * kWarmMin; }

}  // namespace

WarmBlock take_warm_block(size_t n) {
  if (n < kWarmMin) return {std::malloc(n), n};
  const size_t size = WarmSize(n);
  WarmBlocks& w = Warm();
  {
    std::lock_guard lock(w.mu);
    w.DropIdleLocked(WarmClock::now());
    // The smallest kept block that holds n.
    auto best = w.kept.end();
    for (auto it = w.kept.begin(); it != w.kept.end(); ++it) {
      if (it->block.size >= n && (best == w.kept.end() || it->block.size < best->block.size)) {
        best = it;
      }
    }
    if (best != w.kept.end()) {
      const WarmBlock b = best->block;
      w.bytes -= b.size;
      w.kept.erase(best);
      return b;
    }
  }
  void* data = std::malloc(size);
  return {data, data == nullptr ? 0 : size};
}

void give_warm_block(WarmBlock b) {
  if (b.data == nullptr) return;
  if (b.size < kWarmMin || b.size > kWarmBytes) return std::free(b.data);
  WarmBlocks& w = Warm();
  std::lock_guard lock(w.mu);
  const auto now = WarmClock::now();
  w.DropIdleLocked(now);
  w.kept.push_back({b, now});
  w.bytes += b.size;
  // Over the bound, the smallest go first: the large ones are the costly ones to fault in.
  while (w.bytes > kWarmBytes) {
    auto smallest =
        std::min_element(w.kept.begin(), w.kept.end(),
                         [](const Kept& x, const Kept& y) { return x.block.size < y.block.size; });
    std::free(smallest->block.data);
    w.bytes -= smallest->block.size;
    w.kept.erase(smallest);
  }
}

size_t warm_bytes() {
  WarmBlocks& w = Warm();
  std::lock_guard lock(w.mu);
  return w.bytes;
}

bool return_free_memory(size_t min_free) {
  {
    WarmBlocks& w = Warm();
    std::lock_guard lock(w.mu);
    w.DropIdleLocked(WarmClock::now());
  }
  struct mallinfo2 info = ::mallinfo2();
  if (info.fordblks <= min_free) return false;
  return ::malloc_trim(0) != 0;
}

}  // namespace ludra
