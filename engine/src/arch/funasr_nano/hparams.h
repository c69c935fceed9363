// The hyper-parameters of a funasr_nano model (SAN-M encoder, adaptor, decoder-only language
// model and filter-bank front end) as read from the `stt.funasr_nano.` and `stt.frontend.` keys,
// with the three values the load copies from the tokenizer; and the audio geometry they give.
#pragma once

#include <cstdint>
#include <string>

#include "model/fbank_frontend_keys.h"
#include "sornak.h"
#include "speech_llm/lm_decoder_hparams.h"

struct gguf_context;

namespace sornak::funasr_nano {

struct FunAsrNanoHparams : SanmEncoderFields, speech_llm::LmDecoderFields, FbankFrontendFields {
    // Adaptor.
    int32_t ad_n_blocks = 0;
    int32_t ad_encoder_dim = 0;
    int32_t ad_llm_dim = 0;
    int32_t ad_pre_ffn_dim = 0;
    int32_t ad_block_ffn_dim = 0;
    int32_t ad_n_heads = 0;
    int32_t ad_d_head = 0;
    float ad_layer_norm_eps = 0.0f;
    std::string ad_activation;
    int32_t ad_downsample_rate = 0;  // kept
    bool use_low_frame_rate = true;  // one audio token per 8 feature frames
    // Front end, beyond the shared fields.
    bool apply_cmvn = false;
    // From the tokenizer.
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t n_vocab = 0;
};

// Reads every key in order, then validates. INVALID_ARGUMENT for a null argument;
// GGUF_LOAD_ERROR, logged, for the first key or check that fails.
sornak_status load_hparams(const gguf_context * gguf, FunAsrNanoHparams * out);

// Context positions held back from the audio: 48 for the prompt, 256 for the output.
constexpr int32_t kPromptPositions = 48;
constexpr int32_t kOutputPositions = 256;
constexpr int32_t kReservedPositions = kPromptPositions + kOutputPositions;

// Feature frames one audio token stands for.
constexpr int32_t frames_per_audio_token(const FunAsrNanoHparams & hp) { return hp.use_low_frame_rate ? 8 : 1; }

// The longest audio the context holds beside the reserved positions, in milliseconds; 0 when
// the geometry gives none.
int64_t max_audio_ms(const FunAsrNanoHparams & hp);

// What every decoder block reads.
using speech_llm::lm_hparams;

}  // namespace sornak::funasr_nano
