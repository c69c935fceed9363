/*
 * Reads a model's settings from GGUF metadata, refuses those the encoder cannot build, and derives
 * frame counts and durations from them. load_hparams passes tables of key suffixes and
 * destinations to read_fields, which writes straight into the caller's struct, so after a failure
 * the struct is partly filled and must not be used. The status is threaded through the stages:
 * once one fails, the later ones are skipped. The arithmetic functions take the struct by itself
 * and guard against zero values, so they also give an answer for one that was never loaded.
 */
#include "arch/medasr/hparams.h"

#include <initializer_list>
#include <string>
#include <utility>
#include <variant>

#include "core/gguf_meta.h"
#include "core/log.h"
#include "model/value_checks.h"

namespace sornak::medasr {
namespace {

constexpr const char * kName = "medasr";

// One key of the table and where its value goes.
using Field = std::pair<const char *, std::variant<int32_t *, float *, std::string *>>;

// The keys `prefix` + each field's suffix, read in order; the first failure's status.
sornak_status read_fields(const gguf_context * g, const std::string & prefix, std::initializer_list<Field> fields) {
    // The destination's pointer type selects the reader, so changing a member's type in the struct
    // also changes which metadata type is required. Fields read before a failure keep their new
    // values.
    for (const auto & [suffix, slot] : fields) {
        const std::string key = prefix + suffix;
        sornak_status st = SORNAK_STATUS_OK;
        if (int32_t * const * u = std::get_if<int32_t *>(&slot))
            st = gguf_require_u32(g, key.c_str(), kName, *u);
        else if (float * const * f = std::get_if<float *>(&slot))
            st = gguf_require_f32(g, key.c_str(), kName, *f);
        else
            st = gguf_require_string(g, key.c_str(), kName, std::get<std::string *>(slot));
        if (st != SORNAK_STATUS_OK) return st;
    }
    return SORNAK_STATUS_OK;
}

sornak_status check_shape(const MedAsrHparams & hp) {
    // The sign test has to come first: it keeps the remainder from dividing by zero.
    if (hp.n_heads <= 0 || hp.hidden % hp.n_heads != 0) {
        log_message(kLogError, "medasr: invariant hidden %% n_heads != 0 (hidden=%d, n_heads=%d)", hp.hidden,
                    hp.n_heads);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    // The encoder graph has exactly two convolutions with a fixed stride written into it, so
    // another shape could not be honoured and is refused at load.
    if (hp.sub_n_layers != 2 || hp.sub_stride != kConvStride) {
        log_message(kLogError,
                    "medasr: unsupported subsampling shape (n_layers=%d, stride=%d) — only 2 stride-2 convs "
                    "implemented",
                    hp.sub_n_layers, hp.sub_stride);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    if (hp.rope_type != "default") {
        log_message(kLogError, "medasr: unsupported rope_type=%s (expected default)", hp.rope_type.c_str());
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    return SORNAK_STATUS_OK;
}

}  // namespace

sornak_status load_hparams(const gguf_context * g, MedAsrHparams * hp) {
    if (!g || !hp) return SORNAK_STATUS_INVALID_ARGUMENT;
    sornak_status st = read_fields(g, "stt.medasr.encoder.",
                                   {{"n_layers", &hp->n_layers},
                                    {"hidden", &hp->hidden},
                                    {"n_heads", &hp->n_heads},
                                    {"n_kv_heads", &hp->n_kv_heads},
                                    {"head_dim", &hp->head_dim},
                                    {"intermediate", &hp->intermediate},
                                    {"hidden_act", &hp->hidden_act},
                                    {"conv_kernel", &hp->conv_kernel},
                                    {"conv_residual_w0", &hp->conv_residual_w0},
                                    {"conv_residual_w1", &hp->conv_residual_w1},
                                    {"ff_residual_w0", &hp->ff_residual_w0},
                                    {"ff_residual_w1", &hp->ff_residual_w1},
                                    {"layer_norm_eps", &hp->layer_norm_eps},
                                    {"max_pos_emb", &hp->max_pos_emb},
                                    {"batch_norm_momentum", &hp->batch_norm_momentum},
                                    {"rope_theta", &hp->rope_theta},
                                    {"rope_type", &hp->rope_type},
                                    {"num_mel_bins", &hp->num_mel_bins},
                                    {"sub_kernel", &hp->sub_kernel},
                                    {"sub_stride", &hp->sub_stride},
                                    {"sub_channels", &hp->sub_channels},
                                    {"sub_n_layers", &hp->sub_n_layers}});
    // Runs only after all encoder keys were read, since missing ones would still hold their
    // defaults and produce misleading messages. A bad shape is therefore reported before a missing
    // CTC or front-end key.
    if (st == SORNAK_STATUS_OK) st = check_shape(*hp);
    if (st == SORNAK_STATUS_OK)
        st = read_fields(g, "stt.medasr.ctc.", {{"vocab_size", &hp->vocab_size}, {"blank_id", &hp->blank_id}});
    if (st == SORNAK_STATUS_OK)
        st = read_fields(g, "stt.frontend.",
                         {{"type", &hp->frontend_type},
                          {"sample_rate", &hp->sample_rate},
                          {"num_mels", &hp->n_mels},
                          {"n_fft", &hp->n_fft},
                          {"win_length", &hp->win_length},
                          {"hop_length", &hp->hop_length},
                          {"window", &hp->window},
                          {"normalize", &hp->normalize},
                          {"pad_mode", &hp->pad_mode},
                          {"mel_norm", &hp->mel_norm},
                          {"log_clamp_min", &hp->log_clamp_min},
                          {"mel_lower_hz", &hp->mel_lower_hz},
                          {"mel_upper_hz", &hp->mel_upper_hz}});
    if (st != SORNAK_STATUS_OK) return st;
    // The first dense layer reads the front end's bands; any other width fails the first run.
    if (hp->num_mel_bins != hp->n_mels) {
        log_message(kLogError, "medasr: encoder num_mel_bins (%d) != frontend num_mels (%d)", hp->num_mel_bins,
                    hp->n_mels);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    // Checked last, so its status is the result of the whole load once everything else has passed.
    return check_epsilon(kName, "stt.medasr.encoder.layer_norm_eps", hp->layer_norm_eps);
}

// The factor is how many mel frames one encoder frame advances. A hop of 160 at 16000 Hz with two
// stride-2 layers gives 160 × 4 × 1000 / 16000 = 40 ms.
int64_t ms_per_encoder_frame(const MedAsrHparams & hp) {
    if (hp.hop_length <= 0 || hp.sample_rate <= 0) return 0;
    int64_t factor = 4;
    if (hp.sub_stride > 0 && hp.sub_n_layers > 0) {
        factor = 1;
        // Past this the frame is longer than any audio; the load only admits 2 × 2 anyway.
        for (int i = 0; i < hp.sub_n_layers && factor < (int64_t{1} << 32); ++i) factor *= hp.sub_stride;
    }
    // The product is formed in 64 bits and divided last, so only the final fraction is lost: a hop
    // of 256 at 22050 Hz gives 46 ms, not 46.4.
    return static_cast<int64_t>(hp.hop_length) * factor * 1000 / hp.sample_rate;
}

// Built on the truncated frame length, so the rounding adds up over the frames and the limit errs
// on the short side. At 40 ms, 512 frames make 20480 ms. A result of 0 means unknown, not that no
// audio fits.
int64_t max_audio_ms(const MedAsrHparams & hp) {
    const int64_t frame_ms = ms_per_encoder_frame(hp);
    if (frame_ms <= 0 || hp.max_pos_emb <= 0) return 0;
    return frame_ms * hp.max_pos_emb;
}

// With a kernel of 5, 100 mel frames give (100 − 5) / 2 + 1 = 48 and then (48 − 5) / 2 + 1 = 22.
// Ten frames give 3, which is shorter than the kernel, so the second step returns 0; 13 is the
// smallest input that yields a frame. The length test also keeps the subtraction from going
// negative, where integer division would round towards zero and could report a frame that does not
// exist.
int32_t encoder_frame_count(const MedAsrHparams & hp, int32_t mel_frames) {
    const auto conv = [&](int32_t t) {
        return t >= hp.sub_kernel && hp.sub_kernel > 0 ? (t - hp.sub_kernel) / kConvStride + 1 : 0;
    };
    return conv(conv(mel_frames));
}

}  // namespace sornak::medasr
