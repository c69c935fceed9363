/*
 * Looks up the weight tensors of language-model and audio-encoder blocks by name, checks them
 * against the expected shapes and stores them in per-layer structs. The block functions build a
 * prefix for each layer and pass through a shared TensorBinder, which gathers failures for ok() to
 * report. The token embedding is fetched straight from the ggml context and signals failure with a
 * null result.
 */
#include "model/block_binding.h"

#include <algorithm>

#include "core/log.h"

namespace sornak {

void bind_lm_file_block(TensorBinder & b, const std::string & p, const LmBlockShape & s, LmFileBlock * d) {
    const int64_t h = s.hidden, i = s.intermediate, hd = s.head_dim;
    // Head width is given separately, so q need not equal the hidden size: 16 heads and 8
    // key/value heads of width 128 give q = 2048 and kv = 1024. The output matrix maps q back to
    // hidden.
    const int64_t q = hd * s.n_heads, kv = hd * s.n_kv_heads;
    LmBlockWeights & l = d->lm;
    b.vector(&l.attn_norm, p + "norm_attn.weight", {h});
    b.vector(&l.ffn_norm, p + "norm_ffn.weight", {h});
    b.matrix(&l.wq, p + "attn.q.weight", {h, q});
    b.matrix(&l.wk, p + "attn.k.weight", {h, kv});
    b.matrix(&l.wv, p + "attn.v.weight", {h, kv});
    b.matrix(&l.wo, p + "attn.o.weight", {q, h});
    // Without qk_norm the two norm pointers are not touched and the file's tensors are not asked
    // for.
    if (s.qk_norm) {
        b.vector(&l.q_norm, p + "attn.q_norm.weight", {hd});
        b.vector(&l.k_norm, p + "attn.k_norm.weight", {hd});
    }
    // gate and up go into the file block itself, not into its lm part, and bind_lm_file_blocks
    // compares their types afterwards.
    b.matrix(&d->gate, p + "ffn.gate.weight", {h, i});
    b.matrix(&d->up, p + "ffn.up.weight", {h, i});
    b.matrix(&l.down, p + "ffn.down.weight", {i, h});
}

ggml_tensor * bind_token_embedding(ggml_context * ctx, int64_t hidden, int64_t vocab, const char * name) {
    ggml_tensor * t = ggml_get_tensor(ctx, "dec.token_embd.weight");
    if (!t) {
        log_message(kLogError, "%s: missing tensor \"dec.token_embd.weight\"", name);
        return nullptr;
    }
    // The trailing ones make a tensor with extra dimensions fail too. The first dimension that
    // differs is logged and ends the check.
    const int64_t want[GGML_MAX_DIMS] = {hidden, vocab, 1, 1};
    for (int d = 0; d < GGML_MAX_DIMS; ++d) {
        if (t->ne[d] == want[d]) continue;
        log_message(kLogError, "%s: dec.token_embd.weight ne[%d]=%lld, expected %lld", name, d,
                    static_cast<long long>(t->ne[d]), static_cast<long long>(want[d]));
        return nullptr;
    }
    return t;
}

bool bind_audio_encoder_blocks(TensorBinder & b, const std::string & prefix, int32_t n_layers, int64_t d, int64_t f,
                               bool key_bias, std::vector<AudioEncoderBlock> * blocks) {
    // A negative layer count gives an empty list. The vector reaches its full size before the
    // loop, so the addresses passed to the binder are not moved by later layers.
    blocks->assign(static_cast<size_t>(std::max(n_layers, 0)), {});
    for (int32_t l = 0; l < n_layers; ++l) {
        AudioEncoderBlock & e = (*blocks)[static_cast<size_t>(l)];
        const std::string p = prefix + std::to_string(l) + ".";
        b.norm(&e.norm_attn_w, &e.norm_attn_b, p + "norm_attn", d);
        b.linear(&e.q_w, &e.q_b, p + "attn.q", d, d);
        // Without a key bias only the weight is bound, and k_b keeps its initial value.
        if (key_bias)
            b.linear(&e.k_w, &e.k_b, p + "attn.k", d, d);
        else
            b.matrix(&e.k_w, p + "attn.k.weight", {d, d});
        b.linear(&e.v_w, &e.v_b, p + "attn.v", d, d);
        b.linear(&e.out_w, &e.out_b, p + "attn.out", d, d);
        b.norm(&e.norm_ffn_w, &e.norm_ffn_b, p + "norm_ffn", d);
        b.linear(&e.fc1_w, &e.fc1_b, p + "ffn.fc1", d, f);
        b.linear(&e.fc2_w, &e.fc2_b, p + "ffn.fc2", f, d);
    }
    return b.ok();
}

bool bind_lm_file_blocks(TensorBinder & b, const char * name, const std::string & prefix, int32_t n_layers,
                         const LmBlockShape & shape, std::vector<LmFileBlock> * blocks) {
    blocks->assign(static_cast<size_t>(std::max(n_layers, 0)), {});
    for (int32_t l = 0; l < n_layers; ++l) {
        LmFileBlock & blk = (*blocks)[static_cast<size_t>(l)];
        bind_lm_file_block(b, prefix + std::to_string(l) + ".", shape, &blk);
        // Checked in each layer, unlike the audio encoder's single check at the end, because the
        // next line dereferences gate and up, which a failed bind may not have set.
        if (!b.ok()) return false;
        if (blk.gate->type != blk.up->type) {
            log_message(kLogError, "%s: ffn gate/up dtype mismatch at layer %d (%d vs %d)", name, l,
                        static_cast<int>(blk.gate->type), static_cast<int>(blk.up->type));
            // Each tensor passed its own shape check, so the binder has to be told of the mismatch
            // between the two.
            b.fail();
            return false;
        }
    }
    return true;
}

}  // namespace sornak
