// Decoder heads whose greedy choices are known in advance, written over a synthetic parakeet
// fixture. The transducer's predictor remembers the last token (one-hot embedding through an LSTM
// whose input gate and output gate are open and whose forget gate is shut) and the joint maps that
// memory through a transition table: the first token when nothing was emitted yet, then next(last),
// with every TDT duration 1. The encoder's frames do not reach the joint at all. A CTC head gets
// one constant winning class.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/gguf_writer.h"
#include "support/parakeet_fixture.h"

namespace sornak::test {

struct ForcedScript {
    int first = 0;            // class chosen at the start (the blank is n_vocab)
    std::map<int, int> next;  // class chosen after each emitted token; missing: the blank
};

class ForcedHead {
  public:
    // The fixture's predictor gets one layer of hidden width n_vocab and a joint of n_vocab + 1.
    ForcedHead(ParakeetFixture & f, ForcedScript script) : f_(f), script_(std::move(script)) {
        f_.predictor_layers = 1;
        f_.predictor_hidden = f_.n_vocab;
        f_.joint_hidden = f_.n_vocab + 1;
        f_.joint_activation = "relu";
    }

    // `keys` adds or changes metadata before the file is written; it may also write the tensors
    // named in `own` in place of the fixture's.
    void write(const std::string & path, const std::function<void(GgufWriter &)> & keys = {},
               const std::set<std::string> & own = {}) const {
        const std::set<std::string> forced = {"pred.embed.weight", "pred.lstm.0.Wx",   "pred.lstm.0.Wh",
                                              "pred.lstm.0.bias",  "joint.enc.weight", "joint.enc.bias",
                                              "joint.pred.weight", "joint.pred.bias",  "joint.out.weight",
                                              "joint.out.bias",    "head.ctc.weight",  "head.ctc.bias"};
        GgufWriter w;
        f_.fill(w, [&](FixtureTensor & t) { return forced.count(t.name) == 0 && own.count(t.name) == 0; });
        if (f_.head == ParakeetHead::kCtc)
            add_ctc(w);
        else
            add_transducer(w);
        if (keys) keys(w);
        w.write(path);
    }

  private:
    void add_transducer(GgufWriter & w) const {
        const int64_t P = f_.n_vocab, V = f_.n_classes(), J = P + 1, D = f_.d_model, N = f_.joint_outputs();
        const auto at = [](int64_t row, int64_t width, int64_t col) { return static_cast<size_t>(row * width + col); };
        std::vector<float> embed(static_cast<size_t>(V * P), 0.0f);
        for (int64_t v = 0; v < P; ++v) embed[at(v, P, v)] = 1.0f;
        w.tensor("pred.embed.weight", GGML_TYPE_F32, {P, V}, embed);
        // Gates i, f, g, o: g follows the input, i and o open, f shut, so h = tanh(tanh(10 x)).
        std::vector<float> wx(static_cast<size_t>(4 * P * P), 0.0f), bias(static_cast<size_t>(4 * P), 0.0f);
        for (int64_t j = 0; j < P; ++j) {
            wx[at(2 * P + j, P, j)] = 10.0f;
            bias[static_cast<size_t>(j)] = 20.0f;
            bias[static_cast<size_t>(P + j)] = -20.0f;
            bias[static_cast<size_t>(3 * P + j)] = 20.0f;
        }
        w.tensor("pred.lstm.0.Wx", GGML_TYPE_F32, {P, 4 * P}, wx);
        w.tensor("pred.lstm.0.Wh", GGML_TYPE_F32, {P, 4 * P}, std::vector<float>(wx.size(), 0.0f));
        w.tensor("pred.lstm.0.bias", GGML_TYPE_F32, {4 * P}, bias);
        w.tensor("joint.enc.weight", GGML_TYPE_F32, {D, J}, std::vector<float>(static_cast<size_t>(D * J), 0.0f));
        w.tensor("joint.enc.bias", GGML_TYPE_F32, {J}, std::vector<float>(static_cast<size_t>(J), 0.0f));
        // Joint hidden: the predictor's memory, plus one constant unit.
        std::vector<float> pred_w(static_cast<size_t>(J * P), 0.0f), pred_b(static_cast<size_t>(J), 0.0f);
        for (int64_t j = 0; j < P; ++j) pred_w[at(j, P, j)] = 1.0f;
        pred_b[static_cast<size_t>(P)] = 1.0f;
        w.tensor("joint.pred.weight", GGML_TYPE_F32, {P, J}, pred_w);
        w.tensor("joint.pred.bias", GGML_TYPE_F32, {J}, pred_b);
        // Logit k: 5 from the constant unit when k is the first class, 10 × 0.76 from the memory of
        // a token whose successor is k (the blank when it has none).
        std::vector<float> out_w(static_cast<size_t>(N * J), 0.0f), out_b(static_cast<size_t>(N), 0.0f);
        out_w[at(script_.first, J, P)] = 5.0f;
        for (int64_t v = 0; v < P; ++v) {
            const auto it = script_.next.find(static_cast<int>(v));
            out_w[at(it == script_.next.end() ? V - 1 : it->second, J, v)] = 10.0f;
        }
        if (f_.head == ParakeetHead::kTdt)
            for (size_t i = 0; i < f_.durations.size(); ++i)
                if (f_.durations[i] == 1) out_b[static_cast<size_t>(V) + i] = 10.0f;
        w.tensor("joint.out.weight", GGML_TYPE_F32, {J, N}, out_w);
        w.tensor("joint.out.bias", GGML_TYPE_F32, {N}, out_b);
    }

    void add_ctc(GgufWriter & w) const {
        const int64_t D = f_.d_model, N = f_.n_classes();
        std::vector<float> bias(static_cast<size_t>(N), 0.0f);
        bias[static_cast<size_t>(script_.first)] = 10.0f;
        w.tensor("head.ctc.weight", GGML_TYPE_F32, {1, D, N}, std::vector<float>(static_cast<size_t>(D * N), 0.0f));
        w.tensor("head.ctc.bias", GGML_TYPE_F32, {N}, bias);
    }

    ParakeetFixture & f_;
    ForcedScript script_;
};

}  // namespace sornak::test
