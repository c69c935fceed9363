#include "parakeet/encoder_work.h"

#include <gguf.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace sornak::bench {
namespace {

struct GgufDeleter {
    void operator()(gguf_context * g) const { gguf_free(g); }
};

bool read_int(const gguf_context * g, const char * key, int * out, std::string * error) {
    const int64_t id = gguf_find_key(g, key);
    if (id < 0) {
        *error = std::string("missing key ") + key;
        return false;
    }
    switch (gguf_get_kv_type(g, id)) {
        case GGUF_TYPE_UINT32:
            *out = static_cast<int>(gguf_get_val_u32(g, id));
            return true;
        case GGUF_TYPE_INT32:
            *out = gguf_get_val_i32(g, id);
            return true;
        default:
            *error = std::string("key ") + key + " is not a 32-bit integer";
            return false;
    }
}

std::string read_text(const gguf_context * g, const char * key, const char * fallback) {
    const int64_t id = gguf_find_key(g, key);
    return id >= 0 && gguf_get_kv_type(g, id) == GGUF_TYPE_STRING ? gguf_get_val_str(g, id) : fallback;
}

}  // namespace

int64_t EncoderGeometry::mel_frames(int64_t n_samples) const { return hop_length > 0 ? n_samples / hop_length + 1 : 0; }

int64_t EncoderGeometry::halve(int64_t n) const { return causal_subsampling ? n / 2 + 1 : (n - 1) / 2 + 1; }

int64_t EncoderGeometry::encoder_frames(int64_t n_samples) const { return halve(halve(halve(mel_frames(n_samples)))); }

int64_t EncoderGeometry::keys(int64_t t) const {
    return att_left < 0 || att_right < 0 ? t : std::min<int64_t>(t, int64_t{att_left} + att_right + 1);
}

// The layout of the engine's attention graph for a "regular" file: the whole sequence when the
// context covers it, else windows of u queries over w = left + right + u keys.
int64_t EncoderGeometry::position_rows(int64_t t) const {
    if (att_left < 0 || att_right < 0 || std::min(att_left, att_right) >= t - 1) return 2 * t - 1;
    const int64_t span = int64_t{att_left} + att_right;
    if (att_left >= att_right) {
        const int64_t u = span < 128 ? 16 : span < 256 ? 32 : span < 512 ? 64 : span < 1024 ? 128 : 256;
        if (span + u < t) return span + 2 * u - 1;
    }
    return span + 1;
}

bool read_geometry(const std::string & path, EncoderGeometry * out, std::string * error) {
    gguf_init_params params{true, nullptr};
    std::unique_ptr<gguf_context, GgufDeleter> g(gguf_init_from_file(path.c_str(), params));
    if (!g) {
        *error = "cannot read " + path + " as GGUF";
        return false;
    }
    EncoderGeometry geo;
    const std::string e = "stt.parakeet.encoder.";
    const struct {
        std::string key;
        int * field;
    } keys[] = {{e + "n_layers", &geo.n_layers},
                {e + "d_model", &geo.d_model},
                {e + "n_heads", &geo.n_heads},
                {e + "d_ff", &geo.d_ff},
                {e + "conv_kernel", &geo.conv_kernel},
                {e + "subsampling_factor", &geo.subsampling_factor},
                {e + "subsampling_channels", &geo.subsampling_channels},
                {"stt.frontend.num_mels", &geo.num_mels},
                {"stt.frontend.hop_length", &geo.hop_length},
                {"stt.frontend.sample_rate", &geo.sample_rate}};
    for (const auto & k : keys) {
        if (!read_int(g.get(), k.key.c_str(), k.field, error)) return false;
    }
    if (geo.subsampling_factor != 8) {
        *error = "only subsampling 8 is counted";
        return false;
    }
    const std::string style = read_text(g.get(), (e + "att_context_style").c_str(), "regular");
    geo.causal_subsampling = style == "chunked_limited";
    for (auto [key, side] :
         {std::pair{"att_context_left", &geo.att_left}, std::pair{"att_context_right", &geo.att_right}}) {
        if (gguf_find_key(g.get(), (e + key).c_str()) >= 0 && !read_int(g.get(), (e + key).c_str(), side, error))
            return false;
    }
    const std::string masking = read_text(g.get(), (e + "length_masking").c_str(), "none");
    if (style == "regular" && geo.att_left < 0 && geo.att_right < 0 && masking == "none")
        geo.att_left = geo.att_right = 256;
    *out = geo;
    return true;
}

EncoderWork encoder_work(const EncoderGeometry & g, int64_t n_samples) {
    const double d = g.d_model, f = g.d_ff, k = g.conv_kernel, c = g.subsampling_channels, layers = g.n_layers;
    const int64_t t1 = g.halve(g.mel_frames(n_samples)), t2 = g.halve(t1), t3 = g.halve(t2);
    const int64_t f1 = g.halve(g.num_mels), f2 = g.halve(f1), f3 = g.halve(f2);
    const double t = static_cast<double>(t3), keys = static_cast<double>(g.keys(t3));
    const double positions = static_cast<double>(g.position_rows(t3));
    EncoderWork w;
    // Per block: two feed-forward halves, q/k/v/out, the position projection, both pointwise convs.
    const double block_matrices = 8 * d * f * t + 8 * d * d * t + 2 * d * d * positions + 6 * d * d * t;
    w.matrices = layers * block_matrices + 2 * (c * static_cast<double>(f3)) * d * t;
    w.attention = layers * 3 * 2 * d * t * keys;  // scores, position scores, weighted values
    const double a1 = static_cast<double>(f1 * t1), a2 = static_cast<double>(f2 * t2),
                 a3 = static_cast<double>(f3 * t3);
    w.convolution = 2 * 9 * c * a1 + (2 * 9 * c + 2 * c * c) * (a2 + a3) + layers * 2 * k * d * t;
    return w;
}

}  // namespace sornak::bench
