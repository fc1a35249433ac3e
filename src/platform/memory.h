#pragma once
// Memory the process no longer uses, handed back to the system.

namespace quorvik {

// The C library keeps the pages that a burst freed for its next allocations, so the
// process stays as large as its largest burst; this gives the free ones back (every
// thread's heap). Costs a walk of the heaps: call it when idle, on the blocking pool.
void return_free_heap();

}  // namespace quorvik
