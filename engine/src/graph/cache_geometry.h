// The bound every key/value cache set-up applies before it allocates: the rows and widths come
// from model files and session settings, so a cache is made only for a geometry a model can use.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace sornak {

// Positions per sequence no model here addresses more of (its learned or rotary context).
constexpr int64_t kMaxCacheRows = int64_t{1} << 20;

// Whether a cache of `rows` positions, each of the product of `widths` elements of
// `element_size` bytes, fits: rows 1 … kMaxCacheRows, every width positive, and the byte count
// within int64. Logs "<owner>: refusing a KV cache of <rows> rows (…)" when not.
bool cache_geometry_ok(const char * owner, int64_t rows, std::initializer_list<int64_t> widths, int64_t element_size);

}  // namespace sornak
