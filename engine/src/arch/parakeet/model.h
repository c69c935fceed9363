// The parakeet model (encoder weights on the chosen back ends, the host decoder head, the front
// end and tokenizer) and its recognition session (per-run buffers reused across runs).
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "arch/parakeet/host_decoder.h"
#include "arch/parakeet/hparams.h"
#include "arch/parakeet/weights.h"
#include "audio/mel.h"
#include "backend/device_select.h"
#include "model/model.h"
#include "model/session.h"
#include "model/weights.h"
#include "text/tokenizer.h"

namespace sornak::parakeet {

class ParakeetModel : public sornak_model {
  public:
    ParakeetModel() = default;
    ~ParakeetModel() override;

    const Tokenizer * tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    EncoderHparams hparams;
    EncoderWeights weights;
    ggml_context * weight_ctx = nullptr;
    BackendSet backend_set;
    WeightStorage storage;
    ggml_context * folded_ctx = nullptr;  // folded conv batch norms
    ggml_backend_buffer_t folded_buffer = nullptr;
    ggml_context * promoted_ctx = nullptr;  // F32 copies of F16 pointwise weights
    ggml_backend_buffer_t promoted_buffer = nullptr;
    std::optional<MelFrontend> frontend;
    HostDecoder decoder;
};

class ParakeetSession : public sornak_session {
  public:
    ParakeetSession() = default;
    ~ParakeetSession() override = default;

    // Forgets the run's encoder output tensor (its context is freed by the core).
    void end_run() override;

    ggml_tensor * enc_out = nullptr;  // lives in the run's context
    std::vector<float> enc_out_host;  // d_model values per encoder frame, frames in order
    std::vector<float> features;      // n_mels rows of n_frames values
    std::vector<float> pos_table;
    std::vector<float> inv_freq;
    std::vector<float> chunk_mask;
    std::vector<DecodedToken> decoded;  // the host decoder's output of the last run

    // The predictor state carried across the pieces of a stream.
    LstmState stream_state;
    int32_t stream_last_token = -1;
    int32_t stream_frame_offset = 0;
    int32_t stream_decoder_ready = 0;
};

}  // namespace sornak::parakeet
