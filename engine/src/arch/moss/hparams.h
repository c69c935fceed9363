// The hyper-parameters of a moss model (audio encoder, frame-merging adaptor, decoder-only language
// model, the prompt's fixed tokens and time markers, log-mel front end) as read from the
// `stt.moss.` and `stt.frontend.` keys, with the two values the load copies from the tokenizer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sornak.h"
#include "speech_llm/lm_decoder_hparams.h"

struct gguf_context;

namespace sornak::moss {

struct HParams : speech_llm::LmDecoderFields {
    // Encoder.
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_ffn_dim = 0;
    int32_t num_mel_bins = 0;
    int32_t max_source_positions = 0;  // rows of the position table; encoder frames per chunk at most
    std::string enc_activation;
    // Adaptor.
    int32_t adaptor_input_dim = 0;
    int32_t audio_merge_size = 0;  // encoder frames per audio embedding
    // Prompt.
    int32_t audio_token_id = 0;
    float audio_tokens_per_second = 0.0f;
    int32_t time_marker_every_seconds = 0;
    bool enable_time_marker = true;
    std::vector<int32_t> prompt_prefix;
    std::vector<int32_t> prompt_suffix;
    std::vector<int32_t> digit_tokens;  // the ids of "0" … "9"
    std::string prompt_instruction;     // what the suffix encodes, framed by the head and tail
    std::vector<int32_t> instruction_head;
    std::vector<int32_t> instruction_tail;
    // Front end.
    std::string frontend_type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float dither = 0.0f;  // kept
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    std::string pad_mode;
    std::string mel_norm;       // kept
    bool center = true;         // kept
    int32_t chunk_length = 0;   // kept
    int32_t n_samples = 0;      // samples per encoder chunk; 0: 30 s
    int32_t nb_max_frames = 0;  // kept
    // From the tokenizer.
    int32_t eos_id = -1;
    int32_t n_vocab = 0;
};

// Reads every key in order, then validates. INVALID_ARGUMENT for a null argument;
// GGUF_LOAD_ERROR, logged, for the first key or check that fails.
sornak_status load_hparams(const gguf_context * gguf, HParams * out);

// A required, non-empty INT32 array: "moss: missing required KV <key>", "moss: KV <key> has wrong
// type (want i32 array)" or "moss: KV <key> is an empty array", each GGUF_LOAD_ERROR.
sornak_status read_required_i32_array(const gguf_context * gguf, const char * key, std::vector<int32_t> * out);

// The ids a prompt feeds (the audio placeholder and every token array) within the vocabulary of
// `vocab_size` tokens; GGUF_LOAD_ERROR, logged, for the first that is not.
sornak_status check_prompt_ids(const HParams & hp, int32_t vocab_size);

// What every decoder block reads.
using speech_llm::lm_hparams;

// Samples per encoder chunk: stt.frontend.n_samples, or 30 s of audio without it.
int64_t chunk_samples(const HParams & hp);

// Audio embeddings of `samples` real samples of one chunk: ceil(samples / (hop × 2 × merge)).
int32_t audio_token_count(const HParams & hp, int64_t samples);

}  // namespace sornak::moss
