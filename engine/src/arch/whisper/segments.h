// A decoded window cut into timed segments by its timestamp tokens, and the texts made from a
// window's tokens.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/session.h"
#include "text/tokenizer.h"

namespace sornak::whisper {

struct SegmentSplit {
    std::vector<SegmentEntry> segments;              // only those with text
    std::vector<std::vector<int32_t>> token_ranges;  // every cut, also those without text
    int32_t advance = 0;                             // mel frames (10 ms) the window position moves
};

// Cuts the window's tokens at each pair of timestamps (or a final one). Without a complete
// segment the window moves by a whole `window_frames`; otherwise it moves to the close of the last
// complete segment, so a segment cut off by the window end is decoded again in the next window.
// `with_segments` off: only the ranges and the advance.
SegmentSplit split_segments(const std::vector<int32_t> & tokens, const Tokenizer & tokenizer, int64_t offset_ms,
                            int32_t window_frames, bool with_segments, int32_t ts_begin, int32_t n_vocab);

// The text without leading and trailing spaces, tabs, line feeds and carriage returns.
std::string trim_blanks(const std::string & text);

// The text tokens of tokens[first, end) decoded and trimmed; empty when there are none.
std::string segment_text(const std::vector<int32_t> & tokens, size_t first, size_t end, int32_t ts_begin,
                         int32_t n_vocab, const Tokenizer & tokenizer);

// The ids decoded as they are, every id from ts_begin up written as its time "<|s.ss|>".
std::string timestamped_text(const Tokenizer & tokenizer, const std::vector<int32_t> & ids, int32_t ts_begin);

}  // namespace sornak::whisper
