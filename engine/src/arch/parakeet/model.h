// The parakeet model (encoder weights on the chosen back ends, the host decoder head, the front
// end and tokenizer, an optional embedded diarizer) and its recognition session (per-run buffers
// reused across runs).
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "arch/parakeet/host_decoder.h"
#include "arch/parakeet/stream_state.h"
#include "arch/sortformer/embedded_diarizer.h"
#include "audio/mel.h"
#include "backend/allocated_tensors.h"
#include "backend/device_select.h"
#include "fastconformer/hparams.h"
#include "fastconformer/weights.h"
#include "model/model_with_weights.h"
#include "model/session.h"
#include "model/weights.h"
#include "text/tokenizer.h"

namespace sornak::parakeet {

class ParakeetModel : public ModelWithWeights {
  public:
    ParakeetModel();

    const Tokenizer * tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    fastconformer::EncoderHparams hparams;
    fastconformer::EncoderWeights weights;  // handles into weight_ctx (or the folded / promoted copies)
    AllocatedTensors folded;                // folded conv batch norms, on the last back end
    AllocatedTensors promoted;              // F32 copies of F16 pointwise weights
    AllocatedTensors tiled;                 // tiled copies of the encoder's matrices
    std::optional<MelFrontend> frontend;
    HostDecoder decoder;
    std::unique_ptr<sortformer::EmbeddedDiarizer> diarizer;  // none unless the file embeds one
    AllocatedTensors diarizer_folded;
    std::optional<MelFrontend> diarizer_frontend;
};

class ParakeetSession : public sornak_session {
  public:
    ParakeetSession() = default;
    ~ParakeetSession() override = default;

    // Forgets the run's encoder output tensor (its context is freed by the core) and the chunk
    // encoder's reusable graph.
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

    ChunkEncoderState chunk_encoder;
    StreamState stream_progress;

    sortformer::StreamState diarizer_stream;  // the embedded diarizer's memory during a run
};

// Descriptor hooks.
sornak_status load(const LoadContext * ctx, const sornak_model_load_params * params, sornak_model ** out);
sornak_status init_context(sornak_model * model, const sornak_session_params * params, sornak_session ** out);
sornak_status run(sornak_session * session, const float * pcm, int n_samples, const sornak_run_params * params);
bool ext_supported(const sornak_model * model, int kind, uint32_t tag);

// A load step of its own: the decoder head prepared for the host decoders.
sornak_status load_decoder_weights(const ParakeetModel & model, HostDecoder * out);

}  // namespace sornak::parakeet
