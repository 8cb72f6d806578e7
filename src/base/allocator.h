// How the C library's allocator keeps memory, settled once at start by long-running servers.
#pragma once

namespace ludra {

// Fixes glibc malloc's thresholds instead of letting them adapt. Left alone, malloc starts by
// serving every block of 128 KiB or more with its own mmap and trims the heap's top each time it
// passes 128 KiB free, so a fresh server maps, faults in and hands back memory on every request
// that builds a larger body, until its first large free happens to raise both thresholds. Call
// from main before any thread starts.
void settle_allocator();

}  // namespace ludra
