// Both key/value cache set-ups refuse a geometry no model can use before they allocate: the rows
// and widths reach them from model files and session settings. A refused cache is logged, leaves
// the record empty, and costs no memory; the largest geometry allowed is still made.
#include "graph/cache_geometry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "graph/causal_lm.h"
#include "graph/encdec_kv_cache.h"
#include "support/backend.h"
#include "support/isolated.h"
#include "support/log_capture.h"

namespace sornak::test {
namespace {

// One row of the table that both tests run through. The fields are 64-bit so that products can be
// formed before narrowing, but the values themselves have to fit in 32 bits, because the tests
// cast them to int32_t for the calls. An empty why marks a geometry that must be accepted.
struct Geometry {
    const char * what;
    int64_t rows, heads, head_dim, layers, sequences;
    const char * why;  // empty: the cache is made
};

// The limits are covered separately: rows too many, zero or negative, a width below 1, and a byte
// count that overflows although its row count is allowed. The last entry sits exactly on
// kMaxCacheRows with widths of 1, so an exclusive comparison in the row check would fail there.
const std::vector<Geometry> & geometries() {
    static const std::vector<Geometry> list = {
        {"2^30 rows", int64_t{1} << 30, 1, 4, 1, 1, "rows outside"},
        {"2^31 - 1 rows of a wide model", 0x7fffffff, 8, 64, 32, 1, "rows outside"},
        {"no rows", 0, 1, 4, 1, 1, "rows outside"},
        {"negative rows", -5, 1, 4, 1, 1, "rows outside"},
        {"no layers", 16, 1, 4, 0, 1, "a width below 1"},
        {"negative heads", 16, -2, 4, 1, 1, "a width below 1"},
        {"a product beyond 64 bits", kMaxCacheRows, 0x7fffffff, 0x7fffffff, 0x7fffffff, 1, "beyond 64 bits"},
        {"the most rows, one lane", kMaxCacheRows, 1, 1, 1, 1, ""},
    };
    return list;
}

TEST(CacheGeometry, CausalCacheRefusesWhatNoModelUsesWithoutAllocating) {
    for (const Geometry & g : geometries()) {
        SCOPED_TRACE(g.what);
        // Checks inside the lambda are reported through its return value, which arrives as
        // exit_code: 1 for an allowed cache not made as asked, 2 for a refused one that left
        // something behind, 3 for a missing log text, 4 for memory growth.
        const IsolatedResult r = run_isolated({}, [&] {
            // Peak memory is a high-water mark that does not fall again, so earlier large
            // allocations in the same process could hide new growth. The reading is taken before
            // the cache call, and a rise above 64 MiB counts as an allocation.
            const long before = peak_rss_kb();
            LogCapture log;
            KvCache cache;
            const bool made = causal_lm::kv_init_batched(
                &cache, cpu_backend(), static_cast<int32_t>(g.rows), static_cast<int32_t>(g.heads),
                static_cast<int32_t>(g.head_dim), static_cast<int32_t>(g.layers), static_cast<int32_t>(g.sequences), 0);
            const bool grew = peak_rss_kb() - before > 64 * 1024;
            if (*g.why == '\0') {
                const bool ok = made && cache.n_ctx == g.rows;
                causal_lm::kv_free(&cache);
                return ok ? 0 : 1;
            }
            // A refusal has to leave the record empty as well as return false, since callers may
            // look at the pointers afterwards.
            if (made || cache.k || cache.buffer) return 2;
            if (!log.contains(std::string("causal_lm kv_init: refusing a KV cache")) || !log.contains(g.why)) return 3;
            return grew ? 4 : 0;
        });
        EXPECT_EQ(r.exit_code, 0) << r.output;
    }
}

TEST(CacheGeometry, EncoderDecoderCacheRefusesWhatNoModelUsesWithoutAllocating) {
    for (const Geometry & g : geometries()) {
        // Every geometry is tried twice, with its row count used once as the self rows and once as
        // the cross rows, so that a bound missing on one of the two is found.
        for (const bool cross : {false, true}) {
            SCOPED_TRACE(std::string(g.what) + (cross ? ", as cross rows" : ", as self rows"));
            // The self rows and the cross rows are each bounded; the other stays small.
            const int32_t self = cross ? 8 : static_cast<int32_t>(g.rows);
            const int32_t frames = cross ? static_cast<int32_t>(g.rows) : 8;
            // This cache takes a single width, so heads and head_dim are multiplied in 64 bits.
            // Even (2^31 - 1) squared fits there, and is then clamped to the int32_t maximum
            // instead of wrapping to a small value that could be accepted. A negative head count
            // stays negative: -2 * 4 = -8.
            const int64_t width = g.heads * g.head_dim;
            const int32_t d = width > 0x7fffffff ? 0x7fffffff : static_cast<int32_t>(width);
            const IsolatedResult r = run_isolated({}, [&] {
                const long before = peak_rss_kb();
                LogCapture log;
                EncDecKvCache cache;
                const bool made = encdec_kv_cache_ensure(&cache, "test", cpu_backend(), self, frames, d,
                                                         static_cast<int32_t>(g.layers), 2, GGML_TYPE_F32, false);
                const bool grew = peak_rss_kb() - before > 64 * 1024;
                if (*g.why == '\0') {
                    const bool ok = made && cache.n_ctx == self && cache.cross_rows == frames;
                    encdec_kv_cache_free(&cache);
                    return ok ? 0 : 1;
                }
                if (made || cache.buffer || cache.k_self) return 2;
                // Here why serves just to tell accepted from refused. The specific reason is not
                // compared, in contrast to the causal test.
                if (!log.contains("test kv_cache(batched): refusing a KV cache")) return 3;
                return grew ? 4 : 0;
            });
            EXPECT_EQ(r.exit_code, 0) << r.output;
        }
    }
}

}  // namespace
}  // namespace sornak::test
