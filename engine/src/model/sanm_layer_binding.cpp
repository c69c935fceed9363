#include "model/sanm_layer_binding.h"

namespace sornak {

void bind_sanm_layer(TensorBinder & b, const std::string & p, int64_t in, int64_t m, int64_t f, int64_t k,
                     SanmLayerWeights * w) {
    b.norm(&w->norm1_w, &w->norm1_b, p + ".norm_attn", in);
    b.linear(&w->qkv_w, &w->qkv_b, p + ".attn.qkv", in, 3 * m);
    b.linear(&w->out_w, &w->out_b, p + ".attn.out", m, m);
    b.conv(&w->fsmn, p + ".attn.fsmn.weight", {k, 1, m});
    b.norm(&w->norm2_w, &w->norm2_b, p + ".norm_ffn", m);
    b.linear(&w->ff1_w, &w->ff1_b, p + ".ffn.fc1", m, f);
    b.linear(&w->ff2_w, &w->ff2_b, p + ".ffn.fc2", f, m);
}

}  // namespace sornak
