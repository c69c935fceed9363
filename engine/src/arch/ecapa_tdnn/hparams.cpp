/*
 * Turns a GGUF file's metadata into checked hyper-parameters, and derives from them the sizes and
 * front-end settings that the graph, the inputs and the loader use. load_hparams is the way in: it
 * reads the keys, then tests how they relate, and returns the first failure. The derived sizes and
 * mel_config repeat none of those tests, so they expect values that have already passed. No state
 * is kept here between calls; the caller's Hparams holds it all and may be partly filled after a
 * failure.
 */
#include "arch/ecapa_tdnn/hparams.h"

#include <gguf.h>

#include <utility>
#include <vector>

#include "core/gguf_meta.h"
#include "core/log.h"
#include "model/mel_frontend_load.h"
#include "model/value_checks.h"

namespace sornak::ecapa_tdnn {
namespace {

constexpr int32_t kSampleRate = 16000;
constexpr int kMfaStage = 4;
constexpr int64_t kMfaFactor = 3;  // the aggregation stacks the three block outputs
constexpr int64_t kIm2colAlign = 32;

// Each read runs only while the status is still OK, so the first failure is the one returned and
// the fields after it keep their old values.
sornak_status read_keys(const gguf_context * g, Hparams * hp) {
    const std::string f = "stt.frontend.", e = "stt.ecapa_tdnn.";
    sornak_status st = gguf_require_u32s(g, f, kName,
                                         {{"sample_rate", &hp->sample_rate},
                                          {"n_fft", &hp->n_fft},
                                          {"hop_length", &hp->hop_length},
                                          {"win_length", &hp->win_length},
                                          {"num_mels", &hp->num_mels}});
    if (st == SORNAK_STATUS_OK) st = gguf_require_string(g, (f + "window").c_str(), kName, &hp->window);
    if (st == SORNAK_STATUS_OK) st = gguf_require_string(g, (f + "pad_mode").c_str(), kName, &hp->pad_mode);
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_f32s(g, f, kName, {{"log_clamp_min", &hp->log_clamp_min}, {"top_db", &hp->top_db}});
    if (st == SORNAK_STATUS_OK) st = gguf_require_string(g, (f + "normalize").c_str(), kName, &hp->normalize);
    // Pairing each key with the address of its member lets one loop read the three per-stage
    // arrays under the same stop-at-first-failure rule.
    const std::pair<const char *, std::array<int32_t, kStages> *> arrays[] = {
        {"channels", &hp->channels}, {"kernel_sizes", &hp->kernel_sizes}, {"dilations", &hp->dilations}};
    for (const auto & [key, field] : arrays) {
        if (st == SORNAK_STATUS_OK) st = read_i32_array5(g, (e + key).c_str(), field);
    }
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_u32s(g, e, kName,
                               {{"res2net_scale", &hp->res2net_scale},
                                {"se_channels", &hp->se_channels},
                                {"attention_channels", &hp->attention_channels}});
    if (st == SORNAK_STATUS_OK) st = gguf_require_f32(g, (e + "asp_eps").c_str(), kName, &hp->asp_eps);
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_u32s(g, e, kName,
                               {{"embedding_dim", &hp->embedding_dim}, {"classifier_hidden", &hp->classifier_hidden}});
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_f32(g, (e + "classifier_leaky_slope").c_str(), kName, &hp->classifier_leaky_slope);
    return st;
}

sornak_status check(const Hparams & hp) {
    if (hp.sample_rate != kSampleRate)
        return log_load_error(kName, "stt.frontend.sample_rate is %d; only 16000 is supported", hp.sample_rate);
    if (hp.n_fft <= 0 || hp.hop_length <= 0 || hp.win_length <= 0 || hp.num_mels <= 0)
        return log_load_error(kName,
                              "frontend dimensions must be positive (n_fft=%d hop_length=%d win_length=%d num_mels=%d)",
                              hp.n_fft, hp.hop_length, hp.win_length, hp.num_mels);
    if (hp.win_length > hp.n_fft)
        return log_load_error(kName, "frontend win_length (%d) > n_fft (%d)", hp.win_length, hp.n_fft);
    if (hp.window == "hamming_periodic" || hp.pad_mode == "constant" || hp.normalize == "sentence_mean")
        return log_load_error(kName, "unsupported front end (window=%s pad_mode=%s normalize=%s)", hp.window.c_str(),
                              hp.pad_mode.c_str(), hp.normalize.c_str());
    for (int j = 0; j < kStages; ++j) {
        const int32_t k = hp.kernel_sizes[j], d = hp.dilations[j];
        // An odd kernel has a centre tap, so a stage reads equally far on both sides. With d = 1,
        // k = 5 reads 2 frames each way; k = 4 would truncate 3 / 2 to 1 and account for only 3 of
        // its 4 taps.
        if (k <= 0 || k % 2 == 0 || d <= 0)
            return log_load_error(kName, "stage %d needs an odd kernel and positive dilation (k=%d d=%d)", j, k, d);
    }
    // k = 1 and d = 1 make half_field 0, which is why a run can leave this stage out of its length
    // test and build no padding gather for it.
    if (hp.kernel_sizes[kMfaStage] != 1 || hp.dilations[kMfaStage] != 1)
        return log_load_error(kName, "MFA stage must be k=1 d=1, got k=%d d=%d", hp.kernel_sizes[kMfaStage],
                              hp.dilations[kMfaStage]);
    // block_channels() answers channels[0] for every block, which holds only when stages 0 to 3
    // agree.
    for (int j = 1; j <= kBlocks; ++j) {
        if (hp.channels[j] != hp.channels[0])
            return log_load_error(kName, "channels[%d] = %d differs from channels[0] = %d", j, hp.channels[j],
                                  hp.channels[0]);
    }
    // Block channels of 1024 need 3072 here. The factor is 64-bit, so a huge channel count cannot
    // overflow the product.
    if (hp.channels[kMfaStage] != kMfaFactor * hp.channels[0])
        return log_load_error(kName, "MFA channels %d must equal %d x block channels %d", hp.channels[kMfaStage],
                              static_cast<int>(kMfaFactor), hp.channels[0]);
    // Zero channels pass the two comparisons above, since 3 x 0 is 0, and are stopped here.
    // Divisibility keeps branch_channels() exact: 1024 / 8 gives 128 per chunk with no remainder
    // lost.
    if (hp.channels[0] <= 0 || hp.res2net_scale != kRes2Scale || hp.channels[0] % kRes2Scale != 0)
        return log_load_error(kName, "res2net_scale must be %d and divide channels[0] (got %d, %d)", kRes2Scale,
                              hp.res2net_scale, hp.channels[0]);
    return SORNAK_STATUS_OK;
}

}  // namespace

// The cast comes before the multiplication, so a large dilation is widened first. k = 3 and d = 4
// give 4 x 2 / 2 = 4 frames.
int64_t Hparams::half_field(int stage) const {
    return static_cast<int64_t>(dilations[stage]) * (kernel_sizes[stage] - 1) / 2;
}

// Integer division rounds up to the next multiple: 5 taps of 60 bins are 300 values, (300 + 31) /
// 32 is 10, so a row holds 320. A width that is already a multiple stays as it is.
int64_t Hparams::im2col_width() const {
    const int64_t width = static_cast<int64_t>(kernel_sizes[0]) * num_mels;
    return (width + kIm2colAlign - 1) / kIm2colAlign * kIm2colAlign;
}

sornak_status read_i32_array5(const gguf_context * g, const char * key, std::array<int32_t, kStages> * out) {
    std::vector<int32_t> values;
    if (gguf_try_i32_array(g, key, &values) != 1)
        return log_load_error(kName, "required KV \"%s\" missing or not an int32 array", key);
    if (values.size() != out->size())
        return log_load_error(kName, "KV \"%s\" has %zu entries, expected %zu", key, values.size(), out->size());
    // The length was tested above, so the copy fills every stage and *out is untouched on failure.
    for (size_t i = 0; i < out->size(); ++i) (*out)[i] = values[i];
    return SORNAK_STATUS_OK;
}

sornak_status load_hparams(const gguf_context * g, Hparams * hp) {
    if (!g || !hp) return SORNAK_STATUS_INVALID_ARGUMENT;
    sornak_status st = read_keys(g, hp);
    if (st == SORNAK_STATUS_OK) st = check(*hp);
    if (st == SORNAK_STATUS_OK) st = check_epsilon(kName, "stt.ecapa_tdnn.asp_eps", hp->asp_eps);
    return st;
}

MelConfig mel_config(const Hparams & hp) {
    // The band and the absent pre-emphasis are fixed; the rest comes from the file.
    struct Settings {
        int32_t sample_rate, num_mels, n_fft, win_length, hop_length;
        float pre_emphasis, f_min, f_max;
        std::string pad_mode;
    };
    // The upper band edge of 8000 Hz is half the 16000 Hz rate that check() insists on, so the two
    // have to change together.
    MelConfig c = mel_settings(Settings{hp.sample_rate, hp.num_mels, hp.n_fft, hp.win_length, hp.hop_length, 0.0f, 0.0f,
                                        8000.0f, hp.pad_mode});
    c.window = hp.window;
    c.normalize = hp.normalize;
    c.global_log_mel_max = 1.5f;
    c.log_floor = hp.log_clamp_min;
    c.top_db = hp.top_db;
    return c;
}

}  // namespace sornak::ecapa_tdnn
