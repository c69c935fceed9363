/*
 * Reads the model's hyper-parameters from GGUF metadata and refuses values the host code cannot
 * serve. load_hparams runs the encoder group, the front-end group and then the cross-checks,
 * stopping at the first failure. The checks come last because they compare fields of both groups,
 * such as the mel count against the encoder's input width. Later steps size buffers and tensor
 * shapes from these fields, so they rely on the checks having passed.
 */
#include <gguf.h>

#include <algorithm>
#include <string>

#include "arch/granite5_ctc/model.h"
#include "core/gguf_meta.h"
#include "core/log.h"

namespace sornak::granite5_ctc {
namespace {

constexpr const char * kName = "granite5_ctc";

// Fills the encoder fields and blank_id. n_layers has to be read before the subsampling list,
// whose entries are checked against it.
sornak_status read_encoder(const gguf_context * g, Granite5CtcHparams * hp) {
    const std::string e = "stt.granite5_ctc.encoder.";
    sornak_status st = gguf_require_u32s(g, e, kName,
                                         {{"n_layers", &hp->n_layers},
                                          {"hidden", &hp->hidden},
                                          {"n_heads", &hp->n_heads},
                                          {"head_dim", &hp->head_dim},
                                          {"intermediate", &hp->intermediate},
                                          {"input_dim", &hp->input_dim},
                                          {"output_dim", &hp->output_dim},
                                          {"conv_kernel_size", &hp->conv_kernel_size},
                                          {"conv_expansion", &hp->conv_expansion},
                                          {"context_size", &hp->context_size},
                                          {"max_pos_emb", &hp->max_pos_emb},
                                          {"self_cond_layer", &hp->self_cond_layer}});
    if (st != SORNAK_STATUS_OK) return st;
    // The list is optional: an absent key leaves it empty, so no block halves the frame rate.
    // Clearing first keeps entries from an earlier read out of that case.
    hp->subsample_layers.clear();
    const int got = gguf_try_i32_array(g, (e + "subsample_layers").c_str(), &hp->subsample_layers);
    if (got != kAbsent && got != kRead)
        return log_load_error(kName, "stt.granite5_ctc.encoder.subsample_layers has wrong type");
    // subsamples() does a binary search, which gives wrong answers on an unsorted list, and the
    // file's order is not relied on.
    std::sort(hp->subsample_layers.begin(), hp->subsample_layers.end());
    for (const int32_t b : hp->subsample_layers)
        if (b < 0 || b >= hp->n_layers)
            return log_load_error(kName, "subsample_layers entry %d out of range [0, %d)", b, hp->n_layers);
    return gguf_require_u32(g, "stt.granite5_ctc.blank_id", kName, &hp->blank_id);
}

// Every read is guarded by the status so far, so the first error is the one returned and later
// keys are not touched.
sornak_status read_frontend(const gguf_context * g, Granite5CtcHparams * hp) {
    const std::string f = "stt.frontend.";
    // Returns a temporary string, so key(...).c_str() is valid only within the full expression
    // that uses it. Do not store the pointer.
    const auto key = [&](const char * k) { return f + k; };
    sornak_status st = gguf_require_string(g, key("type").c_str(), kName, &hp->frontend_type);
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_u32s(g, f, kName,
                               {{"sample_rate", &hp->sample_rate},
                                {"num_mels", &hp->n_mels},
                                {"n_fft", &hp->n_fft},
                                {"win_length", &hp->win_length},
                                {"hop_length", &hp->hop_length}});
    if (st == SORNAK_STATUS_OK) st = gguf_require_string(g, key("window").c_str(), kName, &hp->window);
    if (st == SORNAK_STATUS_OK) st = gguf_require_string(g, key("normalize").c_str(), kName, &hp->normalize);
    // pad_mode, mel_norm and deltas are the optional front-end keys, with defaults "reflect",
    // "htk" and true. The other reads here require their key.
    if (st == SORNAK_STATUS_OK) st = gguf_optional_string(g, key("pad_mode").c_str(), kName, "reflect", &hp->pad_mode);
    if (st == SORNAK_STATUS_OK) st = gguf_optional_string(g, key("mel_norm").c_str(), kName, "htk", &hp->mel_norm);
    if (st == SORNAK_STATUS_OK) st = gguf_require_f32(g, key("dither").c_str(), kName, &hp->dither);
    if (st == SORNAK_STATUS_OK) st = gguf_optional_bool(g, key("deltas").c_str(), kName, true, &hp->deltas);
    if (st == SORNAK_STATUS_OK) st = gguf_require_u32(g, key("delta_win_length").c_str(), kName, &hp->delta_win_length);
    if (st == SORNAK_STATUS_OK) st = gguf_require_f32(g, key("logmel_floor_db").c_str(), kName, &hp->logmel_floor_db);
    if (st == SORNAK_STATUS_OK) st = gguf_require_u32(g, key("stack_factor").c_str(), kName, &hp->stack_factor);
    return st;
}

// Returns at the first refused value. The order matters in one place: stack_factor is pinned to 2
// before the width check, which multiplies by a literal 2.
sornak_status check(const Granite5CtcHparams & hp) {
    if (hp.normalize != "per_utterance")
        return log_load_error(kName, "unsupported frontend normalize \"%s\" (only \"per_utterance\")",
                              hp.normalize.c_str());
    if (hp.window != "hann_periodic")
        return log_load_error(kName, "unsupported frontend window \"%s\" (only \"hann_periodic\")", hp.window.c_str());
    if (hp.mel_norm != "htk")
        return log_load_error(kName, "unsupported frontend mel_norm \"%s\" (only \"htk\")", hp.mel_norm.c_str());
    if (hp.stack_factor != 2)
        return log_load_error(kName, "unsupported frontend stack_factor %d (only 2)", hp.stack_factor);
    // three_point_deltas looks one frame to each side and takes no window length, so another value
    // would be ignored without this refusal.
    if (hp.delta_win_length != 3)
        return log_load_error(kName,
                              "unsupported frontend delta_win_length %d (only 3; the host delta kernel is the "
                              "win_length=3 special case)",
                              hp.delta_win_length);
    // The row width must match the input projection: 80 mel bands with deltas give 80 × 2 × 2 =
    // 320, without deltas 160. compute_features repeats the comparison with the bands the front
    // end really returned. The product is taken in 64 bits so that a huge mel count cannot wrap
    // into a match.
    const int32_t delta = hp.deltas ? 2 : 1;
    const int64_t width = int64_t{hp.n_mels} * delta * 2;
    if (width != hp.input_dim)
        return log_load_error(kName,
                              "frontend produces %lld features (%d mel x %d delta x %d stack) but "
                              "encoder.input_dim is %d",
                              static_cast<long long>(width), hp.n_mels, delta, 2, hp.input_dim);
    // An odd kernel has a centre, so equal padding on both sides keeps the frame count: 15 taps
    // need 7 and 7. Zero counts as even and is refused here too.
    if (hp.conv_kernel_size % 2 == 0)
        return log_load_error(kName, "conv_kernel_size %d is even; SAME padding requires an odd kernel",
                              hp.conv_kernel_size);
    // The encoder cuts its frames into ⌈T / C⌉ blocks, so C is a divisor and zero must not get
    // through.
    if (hp.context_size <= 0) return log_load_error(kName, "context_size must be positive, got %d", hp.context_size);
    // Both ends are allowed here, so n_layers itself passes, unlike a subsampling entry, which
    // must be below it.
    if (hp.self_cond_layer < 0 || hp.self_cond_layer > hp.n_layers)
        return log_load_error(kName, "self_cond_layer %d out of range [0, %d]", hp.self_cond_layer, hp.n_layers);
    // The position rows reach max_pos_emb ± (context_size − 1) of a table of 2 × max_pos_emb + 1 rows.
    if (hp.context_size - 1 > hp.max_pos_emb)
        return log_load_error(kName,
                              "context_size %d needs max_pos_emb >= %d, got %d (the relative-position table has "
                              "2 x max_pos_emb + 1 rows)",
                              hp.context_size, hp.context_size - 1, hp.max_pos_emb);
    return SORNAK_STATUS_OK;
}

}  // namespace

// Needs subsample_layers in ascending order, as read_encoder leaves it. Code that fills the list
// another way must sort it.
bool Granite5CtcHparams::subsamples(int32_t block) const {
    return std::binary_search(subsample_layers.begin(), subsample_layers.end(), block);
}

// Writes straight into *hp, so after a failure the structure may be partly filled and should not
// be used.
sornak_status load_hparams(const gguf_context * g, Granite5CtcHparams * hp) {
    if (!g || !hp) return SORNAK_STATUS_INVALID_ARGUMENT;
    sornak_status st = gguf_optional_string(g, "stt.variant", kName, "", &hp->variant);
    if (st == SORNAK_STATUS_OK) st = read_encoder(g, hp);
    if (st == SORNAK_STATUS_OK) st = read_frontend(g, hp);
    if (st == SORNAK_STATUS_OK) st = check(*hp);
    return st;
}

// Multiplies before dividing to keep the fraction of a second: 24000 samples at 16000 Hz give 1500
// ms. In 32 bits the product would overflow beyond 2147483 samples, about 134 s at that rate,
// hence the widening. The result is rounded down.
int64_t duration_ms(const Granite5CtcHparams & hp, int samples) {
    if (hp.sample_rate <= 0 || samples <= 0) return 0;
    return int64_t{samples} * 1000 / hp.sample_rate;
}

}  // namespace sornak::granite5_ctc
