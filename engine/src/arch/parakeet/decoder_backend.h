// The decoders' private CPU back ends: ggml's first CPU device, its thread count and a thread
// pool of the call's own, all reached through the CPU registry (the CPU module is loaded at run
// time, so none of its functions are linked).
#pragma once

#include "arch/parakeet/host_decoder.h"

namespace sornak::parakeet {

// A back end of the first CPU device, or empty when there is none or it fails to start.
BackendOwner init_cpu_backend();

// Sets the back end's thread count to max(1, n_threads) and, when the registry offers thread
// pools, attaches a new one of that size (normal priority, polling 50); returns it (may be empty).
// The pool must outlive every computation on the back end.
ThreadpoolOwner attach_cpu_threads(ggml_backend_t backend, int n_threads);

}  // namespace sornak::parakeet
