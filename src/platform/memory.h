#pragma once
// Memory the process no longer uses, handed back to the system.

#include <cstddef>

namespace quorvik {

// The C library keeps the pages that a burst freed for its next allocations, so the
// process stays as large as its largest burst; this gives the free ones back (every
// thread's heap). Costs a walk of the heaps: call it when idle, on the blocking pool.
void return_free_heap();

// Hands the whole pages inside [begin, begin + length) back to the system at once: the
// memory stays the owner's and reads as zeros from then on. For a large buffer of this
// process whose start nobody will read again while its rest is still in use. Answers
// where the pages handed back end (`begin` when there was no whole page).
char* release_pages(char* begin, std::size_t length);

}  // namespace quorvik
