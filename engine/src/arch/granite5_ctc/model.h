// The granite_speech5_ctc model (stacked log-mel and delta features, a conformer encoder with
// block-local Shaw attention, frame-rate halving blocks and mid-stack CTC self-conditioning, and a
// linear CTC head decoded greedily on the host) and its recognition session.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/mel.h"
#include "backend/device_select.h"
#include "granite/conformer_encoder.h"
#include "model/batch_norm_fold.h"
#include "model/model_with_weights.h"
#include "model/session.h"
#include "model/weights.h"
#include "text/tokenizer.h"

struct gguf_context;

namespace sornak::granite5_ctc {

struct Granite5CtcHparams {
    std::string variant;
    int32_t n_layers = 0;
    int32_t hidden = 0;  // D
    int32_t n_heads = 0;
    int32_t head_dim = 0;
    int32_t intermediate = 0;
    int32_t input_dim = 0;
    int32_t output_dim = 0;  // CTC classes, blank included
    int32_t conv_kernel_size = 0;
    int32_t conv_expansion = 0;
    int32_t context_size = 0;  // attention block length C
    int32_t max_pos_emb = 0;   // the relative table has 2P + 1 rows
    int32_t self_cond_layer = 0;
    std::vector<int32_t> subsample_layers;  // ascending
    int32_t blank_id = 0;
    std::string frontend_type;
    int32_t sample_rate = 0;
    int32_t n_mels = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    std::string pad_mode;
    std::string mel_norm;
    float dither = 0.0f;
    bool deltas = true;
    int32_t delta_win_length = 0;
    float logmel_floor_db = 0.0f;
    int32_t stack_factor = 0;

    bool subsamples(int32_t block) const;
};

struct Granite5CtcWeights {
    ggml_tensor * input_linear_w = nullptr;  // [input_dim, D]
    ggml_tensor * input_linear_b = nullptr;
    ggml_tensor * ctc_proj_w = nullptr;  // [D, V]
    ggml_tensor * ctc_proj_b = nullptr;
    ggml_tensor * ctc_bypass_w = nullptr;  // [V, D]
    ggml_tensor * ctc_bypass_b = nullptr;
    std::vector<granite_family::EncoderBlockWeights> blocks;
    ggml_tensor * mel_filterbank = nullptr;
    ggml_tensor * window = nullptr;
};

class Granite5CtcModel : public ModelWithWeights {
  public:
    Granite5CtcModel();

    const Tokenizer * tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    Granite5CtcHparams hparams;
    Granite5CtcWeights weights;    // handles into weight_ctx and batch_norms
    FoldedBatchNorms batch_norms;  // two per block, on the last back end
    std::optional<MelFrontend> frontend;
};

class Granite5CtcSession : public sornak_session {
  public:
    std::vector<float> features;  // stacked rows of one utterance, or the zero-padded batch
    std::vector<float> logits;    // frame-major CTC logits
};

// Descriptor hooks.
sornak_status load(const LoadContext * ctx, const sornak_model_load_params * params, sornak_model ** out);
sornak_status init_context(sornak_model * model, const sornak_session_params * params, sornak_session ** out);
sornak_status run(sornak_session * session, const float * pcm, int n_samples, const sornak_run_params * params);
sornak_status run_batch(sornak_session * session, const float * const * pcm, const int * n_samples, int n_utterances,
                        const sornak_run_params * params);

void set_capabilities(Granite5CtcModel & model);

// The keys in table order, then the checks of the front end and the encoder geometry; 1 without a
// context, 4 (logged) for the first missing, mistyped or refused value.
sornak_status load_hparams(const gguf_context * g, Granite5CtcHparams * hp);

// Every tensor checked for type and shape; 1 without a context, 4 (logged) at the first failure.
sornak_status bind_weights(ggml_context * ctx, const Granite5CtcHparams & hp, Granite5CtcWeights * w);

// Every block's batch norm folded into the model's own buffer on its last back end; 0 or 7.
sornak_status fuse_batch_norm(Granite5CtcModel & model);

// Milliseconds of `samples` at the front end's rate (0 when the rate is not positive).
int64_t duration_ms(const Granite5CtcHparams & hp, int samples);

}  // namespace sornak::granite5_ctc
