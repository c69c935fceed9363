// The voxtral_realtime model (a causal audio encoder whose projected frames are added, one per
// position, to the token embeddings of a delay-conditioned decoder-only language model, on the
// chosen back ends, with its front end and tokenizer) and its session, which serves offline,
// batched and streaming recognition.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arch/voxtral_realtime/hparams.h"
#include "arch/voxtral_realtime/weights.h"
#include "audio/mel.h"
#include "backend/allocated_tensors.h"
#include "backend/device_select.h"
#include "graph/causal_lm.h"
#include "graph/causal_lm_decoder.h"
#include "graph/gate_up_packing.h"
#include "model/model_with_weights.h"
#include "model/session.h"
#include "model/weights.h"
#include "text/tokenizer.h"

namespace sornak::voxtral_realtime {

struct PromptIds {
    int32_t bos_id = -1;
    int32_t streaming_pad_id = -1;
    int32_t eos_id = -1;
    int32_t n_left_pad_tokens = 32;  // audio tokens of silence before the audio and pads in the prompt
};

class Model : public ModelWithWeights {
  public:
    Model();

    const Tokenizer * tokenizer() const override { return &tokenizer_; }

    Tokenizer tokenizer_;
    Hparams hparams;
    Weights weights;       // handles into weight_ctx
    PackedWeights packed;  // gate/up of every decoder layer
    std::optional<MelFrontend> mel;
    PromptIds prompt_ids;
};

class Session : public sornak_session {
  public:
    Session() = default;
    ~Session() override;

    KvCache dec_kv;          // offline runs and streaming; replaced only by a larger one
    KvCache dec_kv_batched;  // run_batch
    int32_t batched_n_seq = 0;
    int32_t batched_n_ctx = 0;
    std::vector<float> mel;           // mel-major features of the last run
    std::vector<float> audio_embeds;  // hidden_size floats per audio token
    AllocatedTensors ada;
    ggml_tensor * ada_scales = nullptr;  // "ada.scale_all" [H, n_layers], in ada
    int32_t ada_delay = -1;
    bool enc_flash = true;
    bool dec_flash = true;

    // Streaming.
    std::vector<float> stream_pcm;
    int32_t stream_delay = -1;
    int32_t stream_interval_ms = -1;
    int64_t samples_at_last_pass = 0;
    KvCache enc_kv;
    int32_t write_slot = 0;
    int32_t enc_rows_dropped = 0;
    int32_t enc_frames_total = 0;
    std::vector<float> conv0_cache;
    std::vector<float> conv1_cache;
    int32_t mel_frames_consumed = 0;
    int64_t pcm_dropped = 0;
    int32_t embeds_dropped = 0;
    std::vector<float> stream_embeds;
    int32_t embeds_total = 0;
    bool dec_prefilled = false;
    int32_t dec_pos = 0;
    int32_t next_token = 0;
    bool dec_ended = false;
    std::vector<int32_t> stream_tokens;
    int32_t n_audio_final = -1;
    std::vector<float> dump_logits[2];
    int64_t t_mel_us = 0, t_conv_us = 0, t_enc_us = 0, t_enc_compute_us = 0, t_dec_us = 0;
    bool stream_failed = false;  // a pass failed: audio was lost, the stream must be begun again
};

// Descriptor hooks.
sornak_status load(const LoadContext * ctx, const sornak_model_load_params * params, sornak_model ** out);
sornak_status init_context(sornak_model * model, const sornak_session_params * params, sornak_session ** out);
sornak_status run(sornak_session * session, const float * pcm, int n_samples, const sornak_run_params * params);
sornak_status run_batch(sornak_session * session, const float * const * pcm, const int * n_samples, int n,
                        const sornak_run_params * params);
sornak_status run_batch_serial(sornak_session * session, const float * const * pcm, const int * n_samples, int n,
                               const sornak_run_params * params);

void set_capabilities(Model & model);

// The time-conditioning scales of `delay` tokens into the session (kept while the delay is the
// same). OUT_OF_MEMORY or BACKEND_ERROR; afterwards the session holds no scales.
sornak_status compute_ada_scales(Session & s, const Model & m, int32_t delay);

// The whole-clip recognition with `delay` tokens and verify width K (0 … 8); the raw text goes
// into the session, the transcript into *text.
sornak_status run_offline(Session & s, const Model & m, const float * pcm, int n_samples, int32_t delay, bool dumping,
                          int32_t k, std::string * text);

// The verify width of a run's parameters.
int32_t verify_width(const sornak_run_params * params);

// Without control tokens, decoded, trimmed.
std::string decode_text(const Model & m, const std::vector<int32_t> & tokens);

// The F16 additive mask of the encoder over T frames: frame j sees frames j − W + 1 … j.
std::vector<ggml_fp16_t> encoder_mask(int32_t t, int32_t window);

// KV element type of the session's caches (0: F32, 1: F16).
inline int32_t cache_type(const Session & s) { return s.kv_type == SORNAK_KV_F32 ? 0 : 1; }

constexpr int32_t kInitialCacheRows = 2048;
constexpr int32_t kRunDelay = 30;
constexpr int32_t kDraftFiller = 32;  // the draft token where the history has none
constexpr int32_t kDumpFiller = 11;   // pads the dump pass's teacher-forced sequence
constexpr int32_t kTrailingTokens = 11;
constexpr int32_t kMaxVerifyWidth = 8;
constexpr size_t kSchedulerNodes = 16384;

}  // namespace sornak::voxtral_realtime
