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
// above would otherwise keep): true when it did. For a periodic pass of a long-running server.
bool return_free_memory(size_t min_free);

}  // namespace ludra
