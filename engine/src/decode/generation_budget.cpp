/*
 * Works out integer limits for a decode from plain arguments, with no state: how many tokens, how
 * much context and how wide a window.
 */
#include "decode/generation_budget.h"

#include <algorithm>
#include <climits>

namespace sornak {

int32_t generation_budget(double ms_per_frame, int t_enc, int32_t minimum, int32_t room) {
    int64_t budget = t_enc < 1 ? 0 : t_enc;
    if (t_enc >= 1 && ms_per_frame > 0.0) {
        // 250 frames of 40 ms are 10 s and give 120 tokens.
        const double x = ms_per_frame * t_enc / 1000.0 * 12.0;
        budget = x <= 0.0 ? 0 : static_cast<int64_t>(std::min(x, static_cast<double>(INT_MAX)));
    }
    // Room is applied after the minimum and wins a conflict: minimum 16 with room 10 gives 10.
    budget = std::min<int64_t>(std::max<int64_t>(budget, minimum), room);
    return static_cast<int32_t>(std::max<int64_t>(budget, 0));
}

int32_t context_limit(int32_t requested, int32_t maximum) {
    return requested >= 1 && requested <= maximum ? requested : maximum;
}

int32_t decode_window(int64_t needed, int32_t cap) {
    int64_t window = 1024;
    while (window < needed && window < cap) window *= 2;
    // For needed = 3000 and cap = 3500, doubling reaches 4096 and is cut to 3500.
    return static_cast<int32_t>(std::min<int64_t>(window, cap));
}

}  // namespace sornak
