// The hyper-parameters of a granite_speech_nar file: the conformer encoder with its mid-stack CTC
// head and BPE window head, the windowed Q-Former projector, the language model that predicts
// every slot at once, and the log-mel front end.
#pragma once

#include <gguf.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sornak.h"

namespace sornak::granite_nar {

struct GraniteNarHparams {
    // Encoder.
    int32_t enc_n_layers = 0;
    int32_t enc_hidden = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_input_dim = 0;
    int32_t enc_output_dim = 0;   // CTC classes, blank first
    int32_t bpe_output_dim = 0;   // BPE classes
    int32_t bpe_pool_window = 0;  // frames per BPE window
    int32_t bpe_blank_id = 0;
    int32_t self_cond_layer = 0;  // stored; the head always follows block L / 2
    int32_t enc_ff_mult = 0;
    int32_t enc_conv_kernel = 0;
    int32_t enc_conv_expansion = 0;
    int32_t enc_max_pos_emb = 0;
    int32_t enc_context_size = 0;
    std::vector<int32_t> layer_indices;  // captured for the projector
    // Projector.
    int32_t prj_n_layers = 0;
    int32_t prj_hidden = 0;
    int32_t prj_mlp_ratio = 0;
    int32_t prj_n_heads = 0;
    int32_t prj_encoder_dim = 0;
    int32_t prj_num_encoder_layers = 0;
    int32_t prj_block_size = 0;
    int32_t prj_downsample_rate = 0;
    int32_t prj_llm_dim = 0;
    float prj_layernorm_eps = 0.0f;
    bool prj_attn_bias = true;
    bool prj_mlp_bias = true;
    bool scale_projected_embeddings = true;
    // Language model.
    int32_t dec_n_layers = 0;
    int32_t dec_hidden = 0;
    int32_t dec_intermediate = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    std::string dec_hidden_act;
    float dec_rms_norm_eps = 0.0f;
    float dec_rope_theta = 0.0f;
    int32_t dec_max_position_embeddings = 0;
    bool dec_tie_word_embeddings = true;
    int32_t dec_vocab_size = 0;
    float embedding_multiplier = 0.0f;
    float logits_scaling = 0.0f;
    float attention_multiplier = 0.0f;
    float residual_multiplier = 0.0f;
    int32_t bos_id = 0;  // the tokenizer's, after the load
    int32_t eos_id = 0;  // the tokenizer's; the filler of the slots
    int32_t pad_id = 0;
    // Front end.
    std::string frontend_type;
    int32_t sample_rate = 0;
    int32_t num_mels = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    std::string pad_mode;
    std::string mel_norm;
    std::vector<std::string> ctc_chars;
};

// Every key into *hp. INVALID_ARGUMENT for a null context; GGUF_LOAD_ERROR (logged) for a key that
// is missing or of another type, and for a geometry the graphs cannot run (check_geometry).
sornak_status load_hparams(const gguf_context * g, GraniteNarHparams * hp);

// What the graphs assume of the numbers, refused with GGUF_LOAD_ERROR and one logged line: positive
// widths, a downsample rate that divides the block size, stacked rows of two mel frames, captured
// layers of the encoder's width, an odd kernel, relative rows inside the table, at least one
// capture, a BPE head whose token ids stay inside the vocabulary and a CTC head that runs. A
// capture that names no block is the encoder graph's failure, at every run.
sornak_status check_geometry(const GraniteNarHparams & hp);

// Queries per projector window as the capability and budget formulas take it: block ÷ rate, 3
// without a rate, 0 (none) without a block or with a rate above it.
int32_t budget_queries(const GraniteNarHparams & hp);

// The longest audio whose query rows leave 256 positions of the context for text; 0 when unknown.
int64_t max_audio_ms(const GraniteNarHparams & hp);

// The block whose output entry n of the layer indices captures, or -1 when it names none.
int32_t captured_block(int32_t entry, int32_t n_layers);

}  // namespace sornak::granite_nar
