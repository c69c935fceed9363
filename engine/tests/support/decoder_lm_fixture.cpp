/*
 * Describes a small decoder language model as a tensor list and can replace its random weights
 * with a hand-built next-token machine. successor_cycle() writes those weights into a caller's map
 * under the same names and sizes that tensors() lists. reference_arrays() and reference_hparams()
 * export the same model as numpy-shaped arrays and a Python dict expression, so that a reference
 * computation can run on identical weights. The arrays come through a callback, which lets the
 * owning fixture supply designed and drawn values alike.
 */
#include "support/decoder_lm_fixture.h"

#include <cmath>
#include <numbers>
#include <sstream>
#include <stdexcept>

namespace sornak::test {

std::vector<FixtureTensor> DecoderLmFixture::tensors() const {
    std::vector<FixtureTensor> list;
    // Q and G are the total widths of the query heads and of the key/value heads. With 4 heads, 2
    // key/value heads and head_dim 8 they are 32 and 16; Q need not equal the hidden size, as
    // attn.o maps back to it.
    const int64_t H = hidden, I = intermediate, Q = int64_t{n_heads} * head_dim, G = int64_t{n_kv_heads} * head_dim;
    list.push_back({"dec.token_embd.weight", matrix, {H, vocab}, FixtureInit::kWeight});
    if (own_head) list.push_back({"dec.output.weight", matrix, {H, vocab}, FixtureInit::kWeight});
    for (int l = 0; l < n_layers; ++l) {
        const std::string p = block_prefix + std::to_string(l) + ".";
        list.push_back({p + "norm_attn.weight", GGML_TYPE_F32, {H}, FixtureInit::kNormScale});
        list.push_back({p + "norm_ffn.weight", GGML_TYPE_F32, {H}, FixtureInit::kNormScale});
        list.push_back({p + "attn.q.weight", matrix, {H, Q}, FixtureInit::kWeight});
        list.push_back({p + "attn.k.weight", matrix, {H, G}, FixtureInit::kWeight});
        list.push_back({p + "attn.v.weight", matrix, {H, G}, FixtureInit::kWeight});
        list.push_back({p + "attn.o.weight", matrix, {Q, H}, FixtureInit::kWeight});
        if (qk_norm) {
            list.push_back({p + "attn.q_norm.weight", GGML_TYPE_F32, {head_dim}, FixtureInit::kNormScale});
            list.push_back({p + "attn.k_norm.weight", GGML_TYPE_F32, {head_dim}, FixtureInit::kNormScale});
        }
        list.push_back({p + "ffn.gate.weight", matrix, {H, I}, FixtureInit::kWeight});
        list.push_back({p + "ffn.up.weight", matrix, {H, I}, FixtureInit::kWeight});
        list.push_back({p + "ffn.down.weight", matrix, {I, H}, FixtureInit::kWeight});
    }
    list.push_back({"dec.output_norm.weight", GGML_TYPE_F32, {H}, FixtureInit::kNormScale});
    return list;
}

void DecoderLmFixture::successor_cycle(const std::vector<int32_t> & cycle, DesignedValues * out) const {
    const int64_t H = hidden, I = intermediate, V = vocab, Q = int64_t{n_heads} * head_dim;
    // Dimensions 0, 1 and H - 1 must be distinct, hence at least 3, and the turn needs two
    // feed-forward rows.
    if (H < 3 || I < 2 || cycle.empty()) throw std::invalid_argument("successor_cycle: geometry too small");
    DesignedValues & designed = *out;
    // Cycle tokens: (cos θ, sin θ) in dimensions 0 and 1 and a constant 1 in the last dimension,
    // which keeps the feed-forward's gate open; every other token embeds to zero.
    std::vector<float> embd(static_cast<size_t>(H * V), 0.0f);
    const double step = 2.0 * std::numbers::pi / static_cast<double>(cycle.size());
    for (size_t k = 0; k < cycle.size(); ++k) {
        // Cycle ids must be distinct and below the vocabulary size: a repeated id would overwrite
        // its earlier row and break the circle.
        float * row = &embd[static_cast<size_t>(cycle[k] * H)];
        row[0] = static_cast<float>(std::cos(step * static_cast<double>(k)));
        row[1] = static_cast<float>(std::sin(step * static_cast<double>(k)));
        row[H - 1] = 1.0f;
    }
    designed["dec.token_embd.weight"] = embd;
    // A separate head needs the same rows, because the answer is read by dot product: a cycle
    // token scores in proportion to 1 + cos of its angle from the state, so the successor scores
    // highest and tokens outside the cycle score 0.
    if (own_head) designed["dec.output.weight"] = embd;
    designed["dec.output_norm.weight"] = std::vector<float>(static_cast<size_t>(H), 1.0f);
    // After the norm a cycle token is α x with α = 1 / rms(x); the gate then reads K α on its first
    // two rows, where SiLU is linear to 1e-8, so the block adds K α² · down · up · x.
    const double alpha = 1.0 / std::sqrt(2.0 / static_cast<double>(H) + rms_eps);
    // This puts the gate's input at 20 for any width. With H = 32, alpha is about 4 and K about 5.
    const double k_gate = 20.0 / alpha;
    // The block adds its branch times residual_scale to rows scaled by embed_scale; the turn is
    // made in their proportion.
    const double gain = static_cast<double>(embed_scale) / static_cast<double>(residual_scale);
    // With H = 32, gain 1 and a cycle of four, the step is a quarter turn, c = -1, s = 1 and scale
    // is about 1/80. The state (1, 0) then receives (-1, 1) and becomes (0, 1), the next token's
    // place. A cycle of one gives a full turn, so the token answers itself.
    const double c = std::cos(step) - 1.0, s = std::sin(step), scale = gain / (k_gate * alpha * alpha);
    for (int l = 0; l < n_layers; ++l) {
        const std::string p = block_prefix + std::to_string(l) + ".";
        designed[p + "norm_ffn.weight"] = std::vector<float>(static_cast<size_t>(H), 1.0f);
        // A zero output projection removes attention from every block, so earlier tokens cannot
        // affect the answer; the query, key and value weights can stay random.
        designed[p + "attn.o.weight"] = std::vector<float>(static_cast<size_t>(Q * H), 0.0f);
        std::vector<float> gate(static_cast<size_t>(H * I), 0.0f), up(gate.size(), 0.0f);
        std::vector<float> down(static_cast<size_t>(I * H), 0.0f);
        // Only the last block turns the circle. The earlier ones keep zero feed-forward matrices
        // and pass the state through; a turn in each block would skip ahead by several tokens.
        if (l == n_layers - 1) {
            // ggml order: element (in j, out i) of an [in, out] matrix sits at i × in + j.
            gate[static_cast<size_t>(0 * H + H - 1)] = gate[static_cast<size_t>(1 * H + H - 1)] =
                static_cast<float>(k_gate);
            // (R − 1) / (K α²) on dimensions 0 and 1, R the turn by one step.
            up[0] = static_cast<float>(c * scale);
            up[1] = static_cast<float>(-s * scale);
            up[static_cast<size_t>(H)] = static_cast<float>(s * scale);
            up[static_cast<size_t>(H + 1)] = static_cast<float>(c * scale);
            // These two ones copy feed-forward rows 0 and 1 into dimensions 0 and 1. The constant
            // in the last dimension is left as it was.
            down[0] = 1.0f;
            down[static_cast<size_t>(I + 1)] = 1.0f;
        }
        designed[p + "ffn.gate.weight"] = gate;
        designed[p + "ffn.up.weight"] = up;
        designed[p + "ffn.down.weight"] = down;
    }
}

std::map<std::string, Array> DecoderLmFixture::reference_arrays(
    const std::function<std::vector<float>(const std::string &)> & values) const {
    const int64_t H = hidden, I = intermediate, Q = int64_t{n_heads} * head_dim, G = int64_t{n_kv_heads} * head_dim;
    // ggml [in, out] is numpy (out, in).
    std::map<std::string, Array> a{
        {"E", {{vocab, H}, values("dec.token_embd.weight")}},
        {"norm", {{H}, values("dec.output_norm.weight")}},
    };
    if (own_head) a["head"] = {{vocab, H}, values("dec.output.weight")};
    for (int l = 0; l < n_layers; ++l) {
        const std::string p = block_prefix + std::to_string(l) + ".", k = std::to_string(l) + ".";
        a[k + "attn_norm"] = {{H}, values(p + "norm_attn.weight")};
        a[k + "ffn_norm"] = {{H}, values(p + "norm_ffn.weight")};
        a[k + "wq"] = {{Q, H}, values(p + "attn.q.weight")};
        a[k + "wk"] = {{G, H}, values(p + "attn.k.weight")};
        a[k + "wv"] = {{G, H}, values(p + "attn.v.weight")};
        a[k + "wo"] = {{H, Q}, values(p + "attn.o.weight")};
        if (qk_norm) {
            a[k + "q_norm"] = {{head_dim}, values(p + "attn.q_norm.weight")};
            a[k + "k_norm"] = {{head_dim}, values(p + "attn.k_norm.weight")};
        }
        std::vector<float> gate_up = values(p + "ffn.gate.weight");
        const std::vector<float> up = values(p + "ffn.up.weight");
        gate_up.insert(gate_up.end(), up.begin(), up.end());
        a[k + "gate_up"] = {{2 * I, H}, gate_up};
        a[k + "down"] = {{H, I}, values(p + "ffn.down.weight")};
    }
    return a;
}

std::string DecoderLmFixture::reference_hparams() const {
    std::ostringstream s;
    // Nine significant digits are enough for a float to survive the trip through text; the default
    // six could hand the reference a slightly different rms_eps or scale.
    s.precision(9);
    s << "dict(n_head=" << n_heads << ", n_kv_head=" << n_kv_heads << ", head_dim=" << head_dim
      << ", rms_eps=" << rms_eps << ", rope_theta=" << rope_theta << ", n_layers=" << n_layers
      << ", attn_scale=" << attn_scale << ", residual_scale=" << residual_scale << ", embed_scale=" << embed_scale
      << ", logit_scale=" << logit_scale << ")";
    return s.str();
}

}  // namespace sornak::test
