// The moss prompt: the file's prefix tokens, one placeholder per audio embedding with the elapsed
// seconds written as digit tokens every few seconds, then the suffix (the file's, or one whose
// instruction carries the caller's vocabulary terms).
#pragma once

#include <cstdint>
#include <vector>

#include "arch/moss/model.h"
#include "speech_llm/audio_prompt.h"

namespace sornak::moss {

// The audio span of `t_enc` embeddings onto `out`: placeholders, and after the placeholders of
// each whole marker interval its elapsed seconds in decimal digit tokens (no markers when they
// are off, there is no audio, or the audio is shorter than one interval).
void emit_audio_span(const HParams & hp, int32_t t_enc, speech_llm::AudioPrompt * out);

// Prefix, audio span, then `suffix` (the file's when null).
speech_llm::AudioPrompt build_prompt(const HParams & hp, int32_t t_enc, const std::vector<int32_t> * suffix = nullptr);

// The suffix for the run's vocabulary terms within `budget` tokens: the file's when there are no
// terms or none fits, else the instruction head, the encoding of the instruction followed by the
// label (" Hotwords: ", or "热词提示：" for an instruction in CJK script) and the kept terms
// joined by ", ", then the instruction tail. *kept: the vocabulary tokens kept. Fails with the
// status of the control-token check or the encoder.
sornak_status build_vocabulary_suffix(const MossModel & m, const sornak_run_params * params, int32_t budget,
                                      std::vector<int32_t> * suffix, int32_t * kept);

}  // namespace sornak::moss
