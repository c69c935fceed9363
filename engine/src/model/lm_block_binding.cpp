/*
 * Takes a decoder's weights by tensor name. The embedding is looked up and checked on the spot,
 * with null for failure, while a block's tensors go through the TensorBinder, which gets each
 * slot's address, name and expected shape; the block function itself returns no status.
 */
#include "model/lm_block_binding.h"

#include "core/log.h"

namespace sornak {

ggml_tensor * bind_token_embedding(ggml_context * ctx, int64_t hidden, int64_t vocab, const char * name) {
    ggml_tensor * t = ggml_get_tensor(ctx, "dec.token_embd.weight");
    if (!t) {
        log_message(kLogError, "%s: missing tensor \"dec.token_embd.weight\"", name);
        return nullptr;
    }
    const int64_t want[GGML_MAX_DIMS] = {hidden, vocab, 1, 1};
    // ggml sets unused dimensions to 1, so comparing them all checks the rank as well: a [hidden,
    // vocab, 2] tensor fails at d = 2.
    for (int d = 0; d < GGML_MAX_DIMS; ++d) {
        if (t->ne[d] == want[d]) continue;
        log_message(kLogError, "%s: dec.token_embd.weight ne[%d]=%lld, expected %lld", name, d,
                    static_cast<long long>(t->ne[d]), static_cast<long long>(want[d]));
        return nullptr;
    }
    return t;
}

void bind_lm_file_block(TensorBinder & b, const std::string & p, const LmHparams & hp, int64_t h, int64_t i,
                        LmFileBlock * d) {
    // With head_dim 128, 16 heads and 8 key/value heads, q is 2048 and kv 1024. q need not equal
    // h, which is why attn.o maps q back to h.
    const int64_t hd = hp.head_dim, q = hd * hp.n_head, kv = hd * hp.n_kv_head;
    LmBlockWeights & l = d->lm;
    b.vector(&l.attn_norm, p + "norm_attn.weight", {h});
    b.vector(&l.ffn_norm, p + "norm_ffn.weight", {h});
    b.matrix(&l.wq, p + "attn.q.weight", {h, q});
    b.matrix(&l.wk, p + "attn.k.weight", {h, kv});
    b.matrix(&l.wv, p + "attn.v.weight", {h, kv});
    b.matrix(&l.wo, p + "attn.o.weight", {q, h});
    b.vector(&l.q_norm, p + "attn.q_norm.weight", {hd});
    b.vector(&l.k_norm, p + "attn.k_norm.weight", {hd});
    b.matrix(&d->gate, p + "ffn.gate.weight", {h, i});
    b.matrix(&d->up, p + "ffn.up.weight", {h, i});
    b.matrix(&l.down, p + "ffn.down.weight", {i, h});
}

}  // namespace sornak
