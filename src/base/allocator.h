// How the C library's allocator keeps memory, settled once at start by long-running servers.
#pragma once

#include <cstddef>

namespace ludra {

// Fixes glibc malloc's thresholds instead of letting them adapt. Left alone, malloc starts by
// serving every block of 128 KiB or more with its own mmap and trims the heap's top each time it
// passes 128 KiB free, so a fresh server maps, faults in and hands back memory on every request
// that builds a larger body, until its first large free happens to raise both thresholds. Call
// from main before any thread starts.
void settle_allocator();

// Hands the allocator's free pages back to the system when more than min_free bytes lie free in
// its heaps (what a crowd of connections or a long list left behind, which the fixed thresholds
// above would otherwise keep): true when it did. Warm blocks (below) idle for a while go first.
// For a periodic pass of a long-running server.
bool return_free_memory(size_t min_free);

// Large blocks kept faulted in between uses. A block of megabytes that is freed goes back to the
// system (the trim threshold above), and the next one is faulted in page by page again: hundreds
// of faults a megabyte, costly on a virtual machine, and paid under whatever lock the user holds.
// A freed large block is kept instead for the next request it fits, within kWarmBytes in all, and
// handed back once it has been idle for kWarmIdle.
struct WarmBlock {
  void* data = nullptr;
  size_t size = 0;  // what data holds, at least what was asked
};
inline constexpr size_t kWarmMin = 256 << 10;  // smaller blocks are malloc's alone
inline constexpr size_t kWarmBytes = 16 << 20;
inline constexpr int kWarmIdleSeconds = 2;

// A block of at least n bytes (null data when memory ran out); one of kWarmMin or more is a kept
// block when one is large enough.
WarmBlock take_warm_block(size_t n);
// Gives back a block take_warm_block made.
void give_warm_block(WarmBlock b);
// The bytes of warm blocks kept now.
size_t warm_bytes();

}  // namespace ludra
