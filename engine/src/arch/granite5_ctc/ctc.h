// The host end of a run: greedy CTC over the logits with each token's softmax confidence, and
// the session result made from the emissions (tokens, texts, one segment).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/granite5_ctc/model.h"
#include "decode/ctc_greedy.h"
#include "model/session.h"
#include "text/tokenizer.h"

namespace sornak::granite5_ctc {

// The greedy path of `frames` rows of `classes` frame-major logits with confidences: repeats
// collapsed, blanks dropped, a blank between equal ids making two tokens.
void ctc_greedy(const float * logits, int frames, int classes, int32_t blank, std::vector<CtcEmission> * out);

// Runs of spaces, tabs, CR and LF become one space; leading ones go, trailing spaces too; every
// other byte passes through.
std::string collapse_whitespace(const std::string & raw);

// The session's result from the emissions: one token each (its own decoding, its confidence, no
// times), the raw and collapsed texts and one segment [0, duration] when anything was emitted.
void assemble_result(sornak_session & s, const Tokenizer & vocab, const std::vector<CtcEmission> & emissions,
                     int64_t duration_ms);

// Greedy decoding and assembly of `frames` rows of logits; the host logits are dumped under
// "dec.ctc_logits" (".b<index>" in a batch, index ≥ 0); stores the decode time.
void decode_logits(sornak_session & s, const Granite5CtcModel & m, const float * logits, int frames, int classes,
                   int64_t duration_ms, int batch_index);

}  // namespace sornak::granite5_ctc
