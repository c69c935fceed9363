// Synthetic parakeet decoder heads for tests and benchmarks: seeded weights as host arrays, and a
// HostDecoder built from them the way the model load builds it. Header-only and free of the test
// framework, so that benchmarks can use it; a CPU device must be registered first.
#pragma once

#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <ggml.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "arch/parakeet/host_decoder.h"

namespace sornak::test {

inline std::vector<float> uniform_values(size_t n, uint32_t seed, float scale) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> v(n);
    for (float & x : v) x = dist(gen);
    return v;
}

struct HeadDims {
    int E = 6;  // encoder width
    int H = 5;  // predictor hidden
    int L = 2;  // predictor layers
    int V = 7;  // token classes including the blank
    int J = 8;  // joint hidden
    int X = 0;  // extra joint outputs (TDT durations)
    std::string activation = "tanh";
    int N() const { return V + X; }
};

// A transducer head as host arrays; a map from A to B values is B rows of A values.
struct TransducerArrays {
    HeadDims dims;
    std::vector<float> embed;  // V x H
    std::vector<parakeet::LstmLayerHost> layers;
    std::vector<float> enc_w, enc_b, pred_w, pred_b, out_w, out_b;
};

// Every weight seeded uniform in [-scale, scale); scale 0 gives all zeros.
inline TransducerArrays transducer_arrays(const HeadDims & d, uint32_t seed, float scale) {
    uint32_t s = seed;
    const auto next = [&](size_t n) { return uniform_values(n, s++, scale); };
    TransducerArrays a;
    a.dims = d;
    a.embed = next(static_cast<size_t>(d.V) * d.H);
    for (int l = 0; l < d.L; ++l) a.layers.push_back({next(4u * d.H * d.H), next(4u * d.H * d.H), next(4u * d.H)});
    a.enc_w = next(static_cast<size_t>(d.J) * d.E);
    a.enc_b = next(d.J);
    a.pred_w = next(static_cast<size_t>(d.J) * d.H);
    a.pred_b = next(d.J);
    a.out_w = next(static_cast<size_t>(d.N()) * d.J);
    a.out_b = next(d.N());
    return a;
}

// A 2-D tensor (ne0 x ne1) of the given type in a CPU back-end buffer, as a loaded weight is.
class BackendTensor {
  public:
    BackendTensor(ggml_type type, int64_t ne0, int64_t ne1, const std::vector<float> & values) {
        ggml_init_params params{ggml_tensor_overhead() * 2, nullptr, true};
        ctx_.reset(ggml_init(params));
        tensor_ = ggml_new_tensor_2d(ctx_.get(), type, ne0, ne1);
        ggml_set_name(tensor_, "test.weight");
        ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
        buffer_.reset(ggml_backend_alloc_ctx_tensors_from_buft(ctx_.get(), ggml_backend_dev_buffer_type(dev)));
        std::vector<uint8_t> bytes(ggml_nbytes(tensor_));
        if (type == GGML_TYPE_F32)
            std::copy_n(reinterpret_cast<const uint8_t *>(values.data()), bytes.size(), bytes.data());
        else if (type == GGML_TYPE_F16)
            ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t *>(bytes.data()), ne0 * ne1);
        else
            ggml_quantize_chunk(type, values.data(), bytes.data(), 0, ne1, ne0, nullptr);
        ggml_backend_tensor_set(tensor_, bytes.data(), 0, bytes.size());
    }
    ggml_tensor * get() const { return tensor_; }

  private:
    ggml_context_ptr ctx_;
    ggml_backend_buffer_ptr buffer_;
    ggml_tensor * tensor_ = nullptr;
};

struct TransducerOptions {
    int head_kind = fastconformer::kHeadRnnt;
    std::vector<int32_t> durations;  // TDT
    int max_symbols = 10;
    bool global_budget = false;
    ggml_type out_type = GGML_TYPE_F32;  // joint.out.weight as stored in the file
};

// Fills `dec` as the load does; false when a ggml build fails.
inline bool make_transducer_decoder(parakeet::HostDecoder & dec, const TransducerArrays & a,
                                    const TransducerOptions & o) {
    const HeadDims & d = a.dims;
    dec.head_kind = o.head_kind;
    dec.predictor.hidden = d.H;
    dec.predictor.vocab = d.V;
    dec.predictor.embed = a.embed;
    std::vector<parakeet::LstmLayerHost> layers = a.layers;
    if (!parakeet::build_predictor_weights(dec.predictor, layers)) return false;
    parakeet::JointWeights & j = dec.joint;
    j.enc_width = d.E;
    j.pred_hidden = d.H;
    j.hidden = d.J;
    j.n_out = d.N();
    j.activation = d.activation;
    j.enc_w_host = a.enc_w;
    j.enc_b_host = a.enc_b;
    j.pred_w_host = a.pred_w;
    j.pred_b_host = a.pred_b;
    j.out_b_host = a.out_b;
    BackendTensor out_w(o.out_type, d.J, d.N(), a.out_w);
    if (!parakeet::build_joint_weights(j, out_w.get())) return false;
    dec.durations = o.durations;
    dec.max_symbols = o.max_symbols;
    dec.global_symbol_budget = o.global_budget;
    dec.blank = d.V - 1;
    return true;
}

inline void make_ctc_decoder(parakeet::HostDecoder & dec, int classes, int width, std::vector<float> weight,
                             std::vector<float> bias) {
    dec.head_kind = fastconformer::kHeadCtc;
    dec.ctc_classes = classes;
    dec.ctc_blank = classes - 1;
    dec.ctc_input_width = width;
    dec.ctc_weight = std::move(weight);
    dec.ctc_bias = std::move(bias);
    dec.max_symbols = 0;
    dec.blank = classes - 1;
}

}  // namespace sornak::test
