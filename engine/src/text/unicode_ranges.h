// The code-point class table (generated; see engine/tools/gen_unicode_ranges.py).
#pragma once

#include <cstddef>
#include <cstdint>

namespace sornak::unicode {

struct CodepointRange {
    uint32_t start;  // first code point of the run
    uint16_t bits;   // CodepointFlags bits of every code point up to the next entry's start
};

// Sorted by start, from U+0000 to a closing entry at U+110000 with no bits.
extern const CodepointRange kCodepointRanges[];
extern const size_t kCodepointRangeCount;

}  // namespace sornak::unicode
