// The allocator's share of a long-running process's memory. A daemon with
// many threads gets up to eight malloc arenas per core, and memory freed in
// an arena stays with the process; both make its resident size climb with
// its busiest moment and never come down.
#pragma once

namespace velmar::base {

// Caps the allocator's arenas at n (before the threads that would open more
// start). A cap the user set in MALLOC_ARENA_MAX wins.
void LimitMallocArenas(int n);

// Hands the allocator's free pages back to the system (glibc's malloc_trim);
// for moments when the process has gone idle.
void ReleaseFreeMemory();

}  // namespace velmar::base
