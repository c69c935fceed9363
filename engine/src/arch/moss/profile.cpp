/*
 * Adds up wall time per ggml operation and logs the operations ranked by cost. The scheduler calls
 * the callback before a node with ask set and again once it is computed, and the table carries the
 * start time between the two calls. The report only reads the finished table.
 */
#include "arch/moss/profile.h"

#include <algorithm>
#include <numeric>
#include <vector>

#include "core/clock.h"
#include "core/log.h"

namespace sornak::moss {

bool profile_eval_callback(ggml_tensor * t, bool ask, void * user_data) {
    auto * table = static_cast<ProfileTable *>(user_data);
    if (ask) {
        table->node_start_us = now_us();
        return true;
    }
    const int op = static_cast<int>(t->op);
    // An operation number beyond the slots is left out of the sums.
    if (op >= 0 && op < ProfileTable::kSlots) {
        table->us[static_cast<size_t>(op)] += now_us() - table->node_start_us;
        ++table->count[static_cast<size_t>(op)];
    }
    // Returning false here would stop the graph computation.
    return true;
}

void report_op_profile(const char * phase, const ProfileTable & table) {
    const int64_t total = std::accumulate(table.us.begin(), table.us.end(), int64_t{0});
    log_message(kLogDebug, "[profile] %s per-op wall (node-by-node) total=%.2f ms:", phase, total / 1000.0);
    std::vector<int> ops;
    for (int op = 0; op < ProfileTable::kSlots; ++op)
        if (table.us[static_cast<size_t>(op)] > 0) ops.push_back(op);
    // Operations with equal times stay in ascending number order.
    std::stable_sort(ops.begin(), ops.end(), [&](int a, int b) {
        return table.us[static_cast<size_t>(a)] > table.us[static_cast<size_t>(b)];
    });
    for (const int op : ops) {
        const int64_t us = table.us[static_cast<size_t>(op)];
        // The table may have more slots than ggml has operations, so the name lookup is bounded
        // separately.
        const char * name = op < GGML_OP_COUNT ? ggml_op_name(static_cast<ggml_op>(op)) : "?";
        log_message(kLogDebug, "[profile]   %-20s %8.2f ms  %5.1f%%  x%lld", name, us / 1000.0,
                    total > 0 ? 100.0 * static_cast<double>(us) / static_cast<double>(total) : 0.0,
                    static_cast<long long>(table.count[static_cast<size_t>(op)]));
    }
}

}  // namespace sornak::moss
