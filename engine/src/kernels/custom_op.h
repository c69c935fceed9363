// What the engine's own ggml custom operations share: small parameters carried in the operation's
// user-data pointer itself (nothing has to outlive the graph that holds the operation), each
// thread's share of the work, and rows of F32 tensors addressed through their strides.
#pragma once

#include <ggml.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

namespace sornak {

template <class T>
void * to_op_word(const T & params) {
    static_assert(sizeof(T) <= sizeof(void *) && std::is_trivially_copyable_v<T>);
    uintptr_t word = 0;
    std::memcpy(&word, &params, sizeof params);
    return reinterpret_cast<void *>(word);
}

template <class T>
T from_op_word(void * userdata) {
    const auto word = reinterpret_cast<uintptr_t>(userdata);
    T params;
    std::memcpy(&params, &word, sizeof params);
    return params;
}

// Thread ith's part [begin, end) of `total` items shared out evenly among nth threads.
struct Share {
    int64_t begin, end;
};
inline Share thread_share(int64_t total, int ith, int nth) { return {total * ith / nth, total * (ith + 1) / nth}; }

// The F32 row (i1, i2, i3) of a tensor, however its dimensions are laid out.
inline const float * f32_row(const ggml_tensor * t, int64_t i1, int64_t i2 = 0, int64_t i3 = 0) {
    return reinterpret_cast<const float *>(static_cast<const char *>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] +
                                           i3 * t->nb[3]);
}
inline float * f32_row(ggml_tensor * t, int64_t i1, int64_t i2 = 0, int64_t i3 = 0) {
    return reinterpret_cast<float *>(static_cast<char *>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

// A count of the work pieces an operation's threads have taken, for work a thread the system
// slows would otherwise hold up at the operation's end: a node of its own, run by one thread,
// sets it to zero, and the operation takes it as a source, so that each computation of the graph
// starts it over.
ggml_tensor * work_claims(ggml_context * ctx);

static_assert(std::atomic<int64_t>::is_always_lock_free);

// Sets a count (at `at`, aligned for it) to zero; the graph's barrier after the operation that
// does it publishes the zero to the next one's threads.
inline void start_claims(void * at) { new (at) std::atomic<int64_t>(0); }

// The count a work_claims node holds.
inline std::atomic<int64_t> & claims_in(const ggml_tensor * claims) {
    return *static_cast<std::atomic<int64_t> *>(claims->data);
}

// The next piece for the calling thread; pieces from the count of pieces on are none.
inline int64_t claim_piece(std::atomic<int64_t> & count) { return count.fetch_add(1, std::memory_order_relaxed); }

// True for a contiguous F32 tensor of n values, which an operation can read as one array.
inline bool dense_f32(const ggml_tensor * t, int64_t n) {
    return t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == n;
}

}  // namespace sornak
