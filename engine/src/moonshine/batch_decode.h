// The shared batched decode of both moonshine architectures on GPU back ends: the encoded
// utterances' cross keys and values into a batched cache, then one greedy decode of every
// utterance together through the core's batched loop and the shared decoder's step graph.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "graph/encdec_kv_cache.h"
#include "model/session.h"
#include "moonshine/decoder_graphs.h"
#include "sornak.h"

namespace sornak::moonshine {

// One utterance of a batch: the real reason it is not decoded, or its cross-attention rows.
struct BatchEntry {
    sornak_status status = SORNAK_STATUS_INVALID_ARGUMENT;
    bool encoded = false;
    std::vector<float> frames;  // t × D
    int t = 0;
};

struct BatchDecodeSetup {
    const char * owner = "";  // messages start "<owner>: "
    DecoderView view;
    int n_ctx = 0;         // self positions per sequence
    int first_window = 0;  // self rows the first step graph attends
    int budget = 0;        // tokens per utterance at most
    int32_t start_id = 0;
    int32_t eos_id = 0;
};

// Decodes the encoded entries (at least one) together over `kv`, a batched cache of one sequence
// per entry, the longest entry's frames and setup.n_ctx positions (else 1): their tokens (end
// token not included) and outcomes (DecodeOutcome) per entry; unencoded entries take no part.
// The decode time goes to *decode_us. 7 for memory, 8 for the back end, 13 on abort, 4 for a
// graph that cannot be built.
sornak_status decode_batch(sornak_session & s, EncDecKvCache & kv, const BatchDecodeSetup & setup,
                           const std::vector<BatchEntry> & entries, std::vector<std::vector<int32_t>> * tokens,
                           std::vector<uint8_t> * outcomes, int64_t * decode_us);

}  // namespace sornak::moonshine
