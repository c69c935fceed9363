// The OpenMP runtime whose threads compute in ggml's CPU back end, reached directly: the engine
// needs its team outside ggml's own parallel regions (to hold it, and to set each thread's slice).
#pragma once

namespace sornak {

// libgomp's entry point of a parallel region (its ABI since GCC 4.9): `fn(data)` on each of
// `num_threads` threads, the calling thread being the first. A calling thread's regions all take
// their threads from one pool of its own, in the same order.
using GompParallel = void (*)(void (*fn)(void *), void * data, unsigned num_threads, unsigned flags);

// libgomp as ggml's CPU back end loaded it. Null until a back end has loaded it (looked up again
// then), or when none uses it.
GompParallel gomp_parallel();

}  // namespace sornak
