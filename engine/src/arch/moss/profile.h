// The node-by-node timing of a moss run under SORNAK_PERF_DEBUG: an evaluation callback on the
// scheduler adds each node's wall time to its operation's slot of the current phase's table, and
// the report lists the operations by time.
#pragma once

#include <ggml.h>

#include <array>
#include <cstdint>

namespace sornak::moss {

struct ProfileTable {
    static constexpr int kSlots = 101;  // ggml operations 0 … 100
    std::array<int64_t, kSlots> us{};
    std::array<int64_t, kSlots> count{};
    int64_t node_start_us = 0;
};

// The scheduler's evaluation callback (user data: a ProfileTable): asks for every node, then adds
// its time and one count to its operation; lets the computation go on.
bool profile_eval_callback(ggml_tensor * t, bool ask, void * user_data);

// "[profile] <phase> per-op wall (node-by-node) total=… ms:" and one line per operation with time,
// largest first.
void report_op_profile(const char * phase, const ProfileTable & table);

}  // namespace sornak::moss
