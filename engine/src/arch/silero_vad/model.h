// The voice-activity detector: its model (hyper-parameters, file and derived weights on the chosen
// back end, the host copies the LSTM decoder reads), its session (streaming state, scratch, the
// cached graph, dump accumulators), the descriptor's load hooks and the voice-activity table.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <vector>

#include "arch/silero_vad/hparams.h"
#include "arch/silero_vad/weights.h"
#include "backend/allocated_tensors.h"
#include "backend/device_select.h"
#include "model/arch_ops.h"
#include "model/model_with_weights.h"
#include "model/session.h"
#include "model/weights.h"

namespace sornak {
struct LoadContext;
}

namespace sornak::silero_vad {

inline constexpr const char * kName = "silero_vad";
inline constexpr uint16_t kFeatureVad = 0x8;

class Model : public ModelWithWeights {
  public:
    Model() = default;

    Hparams hparams;
    Weights weights;
    AllocatedTensors derived;
    std::vector<float> w_hh_t;  // H rows of 4H: row d is column d of lstm.weight_hh
    std::vector<float> head_weight;
    float head_bias = 0.0f;
};

// The graph of one block width and the tensors it names.
struct BlockGraph {
    ggml_cgraph * graph = nullptr;
    ggml_tensor * windows = nullptr;             // "fe.windows" [F, T0·w]
    ggml_tensor * stft_mag = nullptr;            // "fe.stft_mag" [P, T0·w]
    ggml_tensor * enc_out[kEncoderLayers] = {};  // "enc.%d.out" [Ck+1·Tk+1, w]
    ggml_tensor * gates_in = nullptr;            // "dec.gates_in" [4H, w]
};

class Session : public sornak_vad_session {
  public:
    // Forgets the graph (its context went with the run), so the next block builds it anew.
    void end_run() override;

    std::vector<float> h, c;          // LSTM state, H each
    std::vector<float> tail;          // the previous window's last context samples
    std::vector<float> scratch;       // one padded window
    std::vector<float> stft_in;       // w × T0 × F
    std::vector<float> gates_in;      // w × 4H
    std::vector<float> gate_scratch;  // 4H
    BlockGraph graph;
    int32_t graph_width = 0;  // frames the graph was built for; 0 = none
    // Dump accumulators: magnitudes, the four encoder outputs, h, c, probabilities.
    std::vector<float> dump_stft, dump_enc[kEncoderLayers], dump_h, dump_c, dump_probs;
    int64_t dump_frames = 0;
    // The stream state at the start of the current call, put back when the call fails.
    std::vector<float> saved_h, saved_c, saved_tail;
    // The model the last reset sized the state for; the graph and scheduler belong to it.
    const sornak_model * reset_model = nullptr;
};

extern const sornak_vad_ops vad_ops;

Model * new_model();
sornak_status load(const LoadContext * ctx, const sornak_model_load_params * params, sornak_model ** out);

// Back ends and weight storage: an automatic request without a device runs on the CPU. With the
// file's GGUF context the weights are mapped where they can be, else one buffer is allocated
// that the caller fills.
sornak_status attach_backends(Model * m, const sornak_model_load_params * params, const LoadContext * ctx,
                              const gguf_context * gguf);

// The derived tensors and host copies from the stored weights; 7 when they cannot be allocated.
sornak_status build_derived_weights(Model * m);

int vad_frame_samples(const sornak_model * model);
sornak_vad_session * vad_session_new();
void vad_reset(sornak_vad_session * session);
sornak_status vad_process(sornak_vad_session * session, const float * pcm, int64_t n_frames, float * probs);

}  // namespace sornak::silero_vad
