// What the single-utterance and batched runs of qwen3_asr share: the language table and hint, the
// chunking of the features, the subsampler pass, the chat prompt around the audio tokens, the
// split of the answer into language and transcript, and the decoder settings handed to the
// family's drivers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "arch/qwen3_asr/graphs.h"
#include "arch/qwen3_asr/model.h"
#include "speech_llm/speech_llm.h"

namespace sornak::qwen3_asr {

struct LanguageRow {
    const char * code;
    const char * name;  // English name, as the model writes it after "language "
};
extern const LanguageRow language_table[30];

// Whole-string, case-sensitive lookups in table order; null when absent.
const char * language_name(std::string_view code);
const char * language_code(std::string_view name);

// The ids of "language " + the code's table name, then the id of "<asr_text>"; `out` is emptied
// first. 10 for a code outside the table, 4 for a tokenizer that cannot encode or lacks
// "<asr_text>", else the encoder's status.
sornak_status render_language_hint(const Tokenizer & tok, const char * code, std::vector<int32_t> * out);

// n_chunks × n_mels × 2w floats, zero-filled; chunk c, row m, frame t (t below the chunk's frame
// count) holds features[m × n_frames + c × 2w + t].
void pack_mel_chunks(const float * features, int32_t n_mels, int32_t n_frames, const ChunkGeometry & g,
                     std::vector<float> * out);

// The subsampler over `n_chunks` packed chunks, in groups of 512 (one graph per group size, in the
// run's current context): D × tokens-per-chunk floats per chunk into *out.
sornak_status run_subsample(QwenAsrSession & s, const QwenAsrModel & m, const std::vector<float> & chunks,
                            int32_t n_chunks, std::vector<float> * out);

// The vocabulary terms joined by spaces, then the prompt (after one space when there are terms),
// fitted into `budget` tokens. No ids without parameters.
sornak_status build_context_prompt(const Tokenizer & tok, const sornak_run_params * params, int32_t budget,
                                   std::vector<int32_t> * out);

// The system turn with the context, the user turn with the audio between its start and end
// tokens, the assistant turn, then the hint when a language was forced.
speech_llm::AudioPrompt build_chat_prompt(const Hparams & hp, const ChatTokens & chat, int32_t n_audio,
                                          const std::vector<int32_t> & context, const std::vector<int32_t> * hint);

// The transcript after the first "<asr_text>" (the whole answer without one) and, unless a
// language was forced, the code of the language named between "language " and "<asr_text>".
struct Answer {
    std::string text;
    std::string language;
};
Answer split_answer(const std::string & raw, bool forced);

// Fixed prompt tokens plus the fewest output tokens: what a prompt needs beside its audio,
// context and hint.
constexpr int32_t kFixedPromptTokens = 15;
constexpr int32_t kPromptReserve = kFixedPromptTokens + speech_llm::kMinOutputTokens;

// The family drivers' settings for this model and session.
speech_llm::LmRunSetup lm_run_setup(const QwenAsrModel & m, const QwenAsrSession & s);
speech_llm::PromptDecodeSetup prompt_decode_setup(const QwenAsrModel & m, const QwenAsrSession & s);
speech_llm::BatchDecodeSetup batch_decode_setup(const QwenAsrModel & m, const QwenAsrSession & s);

// The run's decoder context: the session's n_ctx when within the model's positions.
int32_t run_context(const QwenAsrModel & m, const QwenAsrSession & s);

// Frees the session's graph context and makes a new one of `mib` MiB; 7 when it cannot.
sornak_status reset_compute_ctx(QwenAsrSession & s, size_t mib);

}  // namespace sornak::qwen3_asr
