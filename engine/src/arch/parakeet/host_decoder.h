// The parakeet decoder heads on the host: greedy TDT, RNN-T and CTC decoding of encoder frames.
// The transducer heads run their predictor (an LSTM stack) and joint network as small ggml
// graphs on a private CPU back end; the CTC head is one BLAS matrix product and host loops.
#pragma once

#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <ggml.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fastconformer/weights.h"
#include "sornak.h"

namespace sornak::parakeet {

// Owners of the decoders' ggml back ends, buffers and thread pools.
struct BackendDeleter {
    void operator()(ggml_backend_t backend) const;
};
struct BufferDeleter {
    void operator()(ggml_backend_buffer_t buffer) const;
};
struct ThreadpoolDeleter {
    void (*free_fn)(ggml_threadpool *) = nullptr;  // the CPU registry's "ggml_threadpool_free"
    void operator()(ggml_threadpool * pool) const;
};
using BackendOwner = std::unique_ptr<ggml_backend, BackendDeleter>;
using BufferOwner = std::unique_ptr<ggml_backend_buffer, BufferDeleter>;
using ThreadpoolOwner = std::unique_ptr<ggml_threadpool, ThreadpoolDeleter>;

// One LSTM layer as host floats, as the loader reads it (released once uploaded).
struct LstmLayerHost {
    std::vector<float> wx, wh, bias;  // 4H rows of H values, twice; 4H values
};

struct PredictorWeights {
    int32_t hidden = 0;        // H
    int32_t vocab = 0;         // V: token classes including the blank
    std::vector<float> embed;  // V rows of H values (row v = class v)
    std::vector<fastconformer::LstmLayerWeights> layers;
    // Declared so that the buffer goes first, the context last.
    ggml_context_ptr ctx;
    BackendOwner backend;
    BufferOwner buffer;
    bool ready = false;
};

struct JointWeights {
    int32_t enc_width = 0;    // E: the encoder's d_model
    int32_t pred_hidden = 0;  // H
    int32_t hidden = 0;       // J
    int32_t n_out = 0;        // N = V + extra outputs (TDT: one duration logit per duration)
    std::string activation;   // "relu", "sigmoid" or "tanh"
    // Host copies read by the loader; build_joint_weights uploads and releases them.
    std::vector<float> enc_w_host, enc_b_host, pred_w_host, pred_b_host, out_b_host;
    ggml_tensor * enc_w = nullptr;   // E -> J
    ggml_tensor * enc_b = nullptr;   // J
    ggml_tensor * pred_w = nullptr;  // H -> J
    ggml_tensor * pred_b = nullptr;  // J
    ggml_tensor * out_w = nullptr;   // J -> N
    ggml_tensor * out_b = nullptr;   // N
    ggml_context_ptr ctx;
    BackendOwner backend;
    BufferOwner buffer;
    bool ready = false;
};

// One per model, filled at load, read-only while decoding.
struct HostDecoder {
    int32_t head_kind = fastconformer::kHeadTdt;
    PredictorWeights predictor;  // transducer heads
    JointWeights joint;          // transducer heads
    int32_t ctc_classes = 0;     // CTC: vocabulary + blank
    int32_t ctc_blank = 0;       // CTC: ctc_classes - 1
    int32_t ctc_input_width = 0;
    std::vector<float> ctc_weight;   // ctc_classes rows of ctc_input_width values
    std::vector<float> ctc_bias;     // ctc_classes values
    std::vector<int32_t> durations;  // TDT duration values in file order
    int32_t max_symbols = 0;         // TDT: from the file (10 by default); RNN-T: 10; CTC: 0
    bool global_symbol_budget = false;
    int32_t blank = 0;  // always the last class
};

struct DecodedToken {
    int32_t id = 0;  // never the blank
    float confidence = 0.0f;
    int32_t frame = 0;     // encoder frame it was emitted on
    int32_t duration = 1;  // frames it covers (TDT: the chosen duration, may be 0)
};

// The predictor's carried state: per layer, h and c of H values each.
struct LstmState {
    std::vector<std::vector<float>> h, c;
    void reset(int layers, int hidden);
    bool has_shape(int layers, int hidden) const;
};

// Built per decode call on a CPU back end of its own, released at the call's end.
struct PredictorGraph {
    BackendOwner backend;
    ThreadpoolOwner threadpool;  // may be empty
    ggml_context_ptr ctx;
    BufferOwner buffer;
    ggml_cgraph * graph = nullptr;
    ggml_tensor * x = nullptr;
    std::vector<ggml_tensor *> h_in, c_in, h_out, c_out;
    int threads = 1;  // the call's budget; each step takes what its work can use (compute_graph)
    int hidden = 0;
    int n_layers = 0;
    bool ready = false;
};

// Built per decode call on the predictor graph's back end.
struct JointGraph {
    ggml_backend_t backend = nullptr;  // the predictor graph's, not owned
    ggml_context_ptr ctx;
    BufferOwner buffer;
    ggml_cgraph * graph = nullptr;
    ggml_tensor * g = nullptr;       // predictor output (H)
    ggml_tensor * f = nullptr;       // projected encoder frame (J)
    ggml_tensor * logits = nullptr;  // N
    int threads = 1;                 // as the predictor graph's
    bool ready = false;
};

// Greedy decoding of one utterance; enc_out holds T frames of d_enc floats, frame after frame.
// Tokens are appended to `out`. n_threads < 1 picks the engine's default (threads_or_default);
// decode_ctc does not use it.
sornak_status decode_tdt(const HostDecoder & dec, const float * enc_out, int T, int d_enc, int n_threads,
                         std::vector<DecodedToken> & out);
sornak_status decode_rnnt(const HostDecoder & dec, const float * enc_out, int T, int d_enc, int n_threads,
                          std::vector<DecodedToken> & out);
sornak_status decode_ctc(const HostDecoder & dec, const float * enc_out, int T, int d_enc, int n_threads,
                         std::vector<DecodedToken> & out);

// Greedy RNN-T decoding of one piece of a stream. `state` and `last_token` carry the predictor
// between pieces and change only on success; token frames are frame_offset + frame in the piece.
sornak_status decode_rnnt_stream(const HostDecoder & dec, const float * enc_out, int T, int d_enc, LstmState & state,
                                 int32_t & last_token, int frame_offset, int n_threads,
                                 std::vector<DecodedToken> & out);

// 1 - H(p) / ln V for p = softmax of the V logits (1 when V is 1).
float entropy_confidence(const float * logits, int V, std::vector<float> & scratch);

// Load-time builders: upload the host copies into a CPU back-end buffer of their own and release
// them; false (weights not ready) on any failure, whose overall message the loader logs.
// build_predictor_weights takes one `host` entry per LSTM layer (w.hidden already set).
bool build_predictor_weights(PredictorWeights & w, std::vector<LstmLayerHost> & host);
bool build_joint_weights(JointWeights & w, const ggml_tensor * out_weight);

// Building blocks of the transducer decoders.
bool build_predictor_graph(PredictorGraph & out, const PredictorWeights & w, int n_threads);
bool build_joint_graph(JointGraph & out, const JointWeights & w, ggml_backend_t backend, int threads);
// P = enc_w * X + enc_b for every frame: `out` gets T rows of J floats, computed on a budget of
// `threads`.
bool project_encoder(const JointWeights & w, ggml_backend_t backend, int threads, const float * enc_out, int T,
                     int d_enc, std::vector<float> & out);
// Runs the LSTM stack on last_token (< 0: zero input) from state `in` into `out`; returns the
// top layer's h of `out`, or null on failure.
const float * predictor_step(const PredictorWeights & w, PredictorGraph & graph, int32_t last_token,
                             const LstmState & in, LstmState & out, std::vector<float> & embed_scratch);
// The N logits for one projected frame (J) and predictor output (H).
bool joint_step(const JointWeights & w, JointGraph & graph, const float * frame, const float * pred_out,
                std::vector<float> & logits);

}  // namespace sornak::parakeet
