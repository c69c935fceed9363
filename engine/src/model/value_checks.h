// The sound forms of the values a model file gives its graphs, decode loops and buffer sizes,
// where the architecture states no check of its own. Each refuses with GGUF_LOAD_ERROR and one
// line "<name>: <key> (<value>) ..." naming the key and its value.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>

#include "sornak.h"

namespace sornak {

// A norm's epsilon: finite and at least 0.
sornak_status check_epsilon(const char * name, const char * key, float value);
// The same for each (key, value) in order; the first refusal.
sornak_status check_epsilons(const char * name, std::initializer_list<std::pair<const char *, float>> epsilons);

// A count (layers, heads, channels, a stride): at least 1.
sornak_status check_count(const char * name, const char * key, int64_t value);

// A count that splits `total` (the value of `total_key`) into equal parts: at least 1 and a
// divisor of total.
sornak_status check_divides(const char * name, const char * key, int64_t value, const char * total_key, int64_t total);

// An entry of an array that indexes a table of `size` entries (what `table` names): 0 to size - 1.
sornak_status check_index(const char * name, const char * key, int64_t value, const char * table, int64_t size);

}  // namespace sornak
