/*
 * Counts the floating-point operations of one encoder pass from a model file's metadata and a
 * number of audio samples. read_geometry fills the geometry from the file's keys; encoder_work
 * then takes the samples through mel frames and three halvings, and sizes every cost by the
 * resulting frames, attention keys and position rows. No weights are loaded.
 */
#include "parakeet/encoder_work.h"

#include <ggml-cpp.h>
#include <gguf.h>

#include <algorithm>
#include <utility>

#include "core/gguf_meta.h"

namespace sornak::bench {
namespace {

// A 32-bit integer key into `out`; an absent key is an error only when `required`, else `out`
// keeps its value.
bool read_int(const gguf_context * g, const std::string & key, bool required, int * out, std::string * error) {
    switch (gguf_try_int(g, key.c_str(), out)) {
        case 1:  // read
            return true;
        case 0:  // absent
            if (!required) return true;
            *error = "missing key " + key;
            return false;
        default:
            *error = "key " + key + " is not a 32-bit integer";
            return false;
    }
}

}  // namespace

// With a hop of 160, 16,000 samples give 101 frames. A hop of zero, as in an unread geometry,
// gives 0 instead of a division by zero.
int64_t EncoderGeometry::mel_frames(int64_t n_samples) const { return hop_length > 0 ? n_samples / hop_length + 1 : 0; }

// The two forms differ only for even n: 100 gives 51 when causal and 50 otherwise, while 101 gives
// 51 in both.
int64_t EncoderGeometry::halve(int64_t n) const { return causal_subsampling ? n / 2 + 1 : (n - 1) / 2 + 1; }

// 101 mel frames become 51, 26 and then 13, or 14 at the last stage when causal.
int64_t EncoderGeometry::encoder_frames(int64_t n_samples) const { return halve(halve(halve(mel_frames(n_samples)))); }

// A context of 256 on each side gives at most 513 keys, the query's own frame included. One
// negative side is enough to count as unlimited.
int64_t EncoderGeometry::keys(int64_t t) const {
    return att_left < 0 || att_right < 0 ? t : std::min<int64_t>(t, int64_t{att_left} + att_right + 1);
}

// The layout of the engine's attention graph for a "regular" file: the whole sequence when the
// context covers it, else windows of u queries over w = left + right + u keys.
int64_t EncoderGeometry::position_rows(int64_t t) const {
    // The full table has a row for each offset from -(t - 1) to t - 1: 25 rows for 13 frames. A
    // context of 256 each way takes this path up to 257 frames.
    if (att_left < 0 || att_right < 0 || std::min(att_left, att_right) >= t - 1) return 2 * t - 1;
    const int64_t span = int64_t{att_left} + att_right;
    if (att_left >= att_right) {
        // A span of 512 picks u = 128, and beyond 640 frames the table has 512 + 256 - 1 = 767
        // rows: u queries against span + u keys.
        const int64_t u = span < 128 ? 16 : span < 256 ? 32 : span < 512 ? 64 : span < 1024 ? 128 : 256;
        if (span + u < t) return span + 2 * u - 1;
    }
    return span + 1;
}

bool read_geometry(const std::string & path, EncoderGeometry * out, std::string * error) {
    gguf_init_params params{true, nullptr};
    const gguf_context_ptr g(gguf_init_from_file(path.c_str(), params));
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
        if (!read_int(g.get(), k.key, true, k.field, error)) return false;
    }
    // encoder_frames halves exactly three times, which is right only for a factor of 8.
    if (geo.subsampling_factor != 8) {
        *error = "only subsampling 8 is counted";
        return false;
    }
    std::string style = "regular", masking = "none";
    gguf_try_string(g.get(), (e + "att_context_style").c_str(), &style);
    geo.causal_subsampling = style == "chunked_limited";
    for (auto [key, side] :
         {std::pair{"att_context_left", &geo.att_left}, std::pair{"att_context_right", &geo.att_right}}) {
        if (!read_int(g.get(), e + key, false, side, error)) return false;
    }
    gguf_try_string(g.get(), (e + "length_masking").c_str(), &masking);
    // Needs both context sides and the masking read first; a file that sets any of them keeps its
    // own values.
    if (style == "regular" && geo.att_left < 0 && geo.att_right < 0 && masking == "none")
        geo.att_left = geo.att_right = 256;
    *out = geo;
    return true;
}

EncoderWork encoder_work(const EncoderGeometry & g, int64_t n_samples) {
    // Doubles keep the products from overflowing: 8 * 1024 * 4096 already takes 33 million per
    // frame.
    const double d = g.d_model, f = g.d_ff, k = g.conv_kernel, c = g.subsampling_channels, layers = g.n_layers;
    const int64_t t1 = g.halve(g.mel_frames(n_samples)), t2 = g.halve(t1), t3 = g.halve(t2);
    const int64_t f1 = g.halve(g.num_mels), f2 = g.halve(f1), f3 = g.halve(f2);
    const double t = static_cast<double>(t3), keys = static_cast<double>(g.keys(t3));
    const double positions = static_cast<double>(g.position_rows(t3));
    EncoderWork w;
    // Per block: two feed-forward halves, q/k/v/out, the position projection, both pointwise convs.
    const double block_matrices = 8 * d * f * t + 8 * d * d * t + 2 * d * d * positions + 6 * d * d * t;
    // In the block sum, 8 d f t is four feed-forward products at 2 operations per multiply-add,
    // and 6 d d t is 4 for the pointwise convolution that doubles the width plus 2 for the one
    // that follows. The last term here is the projection out of the subsampling, with c * f3
    // inputs: 256 * 16 = 4096 for 128 mels without causal padding.
    w.matrices = layers * block_matrices + 2 * (c * static_cast<double>(f3)) * d * t;
    // The head count does not appear: splitting d over the heads leaves the sum over all heads
    // unchanged.
    w.attention = layers * 3 * 2 * d * t * keys;  // scores, position scores, weighted values
    const double a1 = static_cast<double>(f1 * t1), a2 = static_cast<double>(f2 * t2),
                 a3 = static_cast<double>(f3 * t3);
    // The first stage is a full 3 x 3 convolution from one channel; the next two are a depthwise 3
    // x 3 plus a c x c pointwise step each. The blocks add k taps per channel and frame.
    w.convolution = 2 * 9 * c * a1 + (2 * 9 * c + 2 * c * c) * (a2 + a3) + layers * 2 * k * d * t;
    return w;
}

}  // namespace sornak::bench
