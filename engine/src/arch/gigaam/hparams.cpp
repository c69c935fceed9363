/*
 * Fills the hyper-parameters from the model file's metadata and rejects a model that the encoder,
 * head or front end could not run. load_hparams drives the readers in a fixed order: the head kind
 * decides which keys read_head asks for, and read_head compares against the d_model that
 * read_encoder stored. check_sizes comes last because it compares values from several readers. The
 * first failure ends the load with its status and leaves the record partly filled.
 */
#include "arch/gigaam/hparams.h"

#include <utility>

#include "audio/frame_rate.h"
#include "core/gguf_meta.h"
#include "core/log.h"

namespace sornak::gigaam {
namespace {

constexpr const char * kName = "gigaam";

// Takes full key names, for fields that lie under different prefixes; read_encoder and
// read_frontend pass one shared prefix instead.
sornak_status require_u32s(const gguf_context * g, std::initializer_list<std::pair<const char *, int32_t *>> fields) {
    return gguf_require_u32s(g, "", kName, fields);
}

sornak_status require_strings(const gguf_context * g,
                              std::initializer_list<std::pair<const char *, std::string *>> fields) {
    // Stops at the first key that fails, so outputs listed before it may already be written.
    for (const auto & [key, out] : fields) {
        if (const sornak_status st = gguf_require_string(g, key, kName, out); st != SORNAK_STATUS_OK) return st;
    }
    return SORNAK_STATUS_OK;
}

sornak_status read_head_kind(const gguf_context * g, GigaamHparams * hp) {
    std::string kind;
    if (const sornak_status st = gguf_require_string(g, "stt.gigaam.head_kind", kName, &kind); st != SORNAK_STATUS_OK)
        return st;
    // The match is exact, so a different spelling or letter case is refused instead of falling
    // back to the default transducer head.
    if (kind == "rnnt") {
        hp->head_kind = kHeadRnnt;
    } else if (kind == "ctc") {
        hp->head_kind = kHeadCtc;
    } else {
        return log_load_error(kName, "unsupported stt.gigaam.head_kind=%s", kind.c_str());
    }
    return SORNAK_STATUS_OK;
}

sornak_status read_encoder(const gguf_context * g, GigaamHparams * hp) {
    // Put in front of the integer keys below; the two string keys are spelled out in full.
    const std::string e = "stt.gigaam.encoder.";
    sornak_status st = gguf_require_u32s(g, e, kName,
                                         {{"n_layers", &hp->n_layers},
                                          {"d_model", &hp->d_model},
                                          {"n_heads", &hp->n_heads},
                                          {"d_ff", &hp->d_ff},
                                          {"conv_kernel", &hp->conv_kernel},
                                          {"subsampling_factor", &hp->subsampling_factor},
                                          {"subs_kernel_size", &hp->subs_kernel_size},
                                          {"pos_emb_max_len", &hp->pos_emb_max_len},
                                          {"feat_in", &hp->feat_in}});
    if (st != SORNAK_STATUS_OK) return st;
    st = require_strings(g, {{"stt.gigaam.encoder.self_attention_model", &hp->self_attention_model},
                             {"stt.gigaam.encoder.conv_norm_type", &hp->conv_norm_type}});
    if (st != SORNAK_STATUS_OK) return st;
    // The sign test comes first so that the remainder is never taken by zero. Each head gets an
    // equal share of the model width: 768 over 16 heads gives 48 each, while 770 would leave 2
    // over and is refused.
    if (hp->n_heads <= 0 || hp->d_model % hp->n_heads != 0)
        return log_load_error(kName, "invariant d_model %% n_heads != 0 (d_model=%d, n_heads=%d)", hp->d_model,
                              hp->n_heads);
    // The encoder graph builds rotary attention and a layer-norm convolution module whatever these
    // strings say, so another variant has to be stopped here, before its weights are run through
    // the wrong graph.
    if (hp->self_attention_model != "rotary")
        return log_load_error(kName, "unsupported self_attention_model=%s (expected rotary)",
                              hp->self_attention_model.c_str());
    if (hp->conv_norm_type != "layer_norm")
        return log_load_error(kName, "unsupported conv_norm_type=%s (expected layer_norm)", hp->conv_norm_type.c_str());
    return SORNAK_STATUS_OK;
}

sornak_status read_head(const gguf_context * g, GigaamHparams * hp) {
    // A CTC model needs no predictor or joint keys. Those fields keep their zero defaults, which
    // the layer-count test in check_sizes accepts.
    if (hp->head_kind == kHeadCtc) {
        const sornak_status st = require_u32s(
            g, {{"stt.gigaam.head.feat_in", &hp->head_feat_in}, {"stt.gigaam.head.num_classes", &hp->head_n_classes}});
        if (st != SORNAK_STATUS_OK) return st;
        // The head is applied straight to encoder rows of d_model values, so its input width has
        // to be the same.
        if (hp->head_feat_in != hp->d_model)
            return log_load_error(kName, "ctc head.feat_in (%d) != encoder.d_model (%d)", hp->head_feat_in,
                                  hp->d_model);
        return SORNAK_STATUS_OK;
    }
    sornak_status st = require_u32s(g, {{"stt.gigaam.predictor.hidden", &hp->pred_hidden},
                                        {"stt.gigaam.predictor.n_layers", &hp->pred_n_layers},
                                        {"stt.gigaam.predictor.vocab", &hp->pred_vocab},
                                        {"stt.gigaam.joint.hidden", &hp->joint_hidden},
                                        {"stt.gigaam.joint.num_classes", &hp->joint_n_classes}});
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_string(g, "stt.gigaam.joint.activation", kName, &hp->joint_activation);
    if (st != SORNAK_STATUS_OK) return st;
    // A transducer feeds the class chosen by the joint back into the predictor, so both must
    // number the same set of tokens.
    if (hp->pred_vocab != hp->joint_n_classes)
        return log_load_error(kName, "pred_vocab (%d) != joint_n_classes (%d)", hp->pred_vocab, hp->joint_n_classes);
    return SORNAK_STATUS_OK;
}

// Each step runs only while the status is still OK, so the status returned is that of the first
// failure.
sornak_status read_frontend(const gguf_context * g, GigaamHparams * hp) {
    const std::string f = "stt.frontend.";
    sornak_status st = gguf_require_string(g, "stt.frontend.type", kName, &hp->frontend_type);
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_u32s(g, f, kName,
                               {{"num_mels", &hp->num_mels},
                                {"sample_rate", &hp->sample_rate},
                                {"n_fft", &hp->n_fft},
                                {"win_length", &hp->win_length},
                                {"hop_length", &hp->hop_length}});
    if (st == SORNAK_STATUS_OK)
        st = require_strings(g, {{"stt.frontend.window", &hp->window}, {"stt.frontend.normalize", &hp->normalize}});
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_f32s(g, f, kName,
                               {{"dither", &hp->dither},
                                {"pre_emphasis", &hp->pre_emphasis},
                                {"f_min", &hp->f_min},
                                {"f_max", &hp->f_max}});
    // The one optional key here: a file without it gets false, in line with a front end that adds
    // no padding around the samples.
    if (st == SORNAK_STATUS_OK) st = gguf_optional_bool(g, "stt.frontend.center", kName, false, &hp->center);
    if (st == SORNAK_STATUS_OK) st = gguf_require_string(g, "stt.frontend.mel_norm", kName, &hp->mel_norm);
    // Both bounds must be present even though compute_mel clamps with its own constants.
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_f32s(g, f, kName,
                               {{"log_clamp_min", &hp->log_clamp_min}, {"log_clamp_max", &hp->log_clamp_max}});
    return st;
}

// Sizes a run could not use: they would divide by zero, overrun the frame buffer, give the
// subsampling the wrong channel count or shorten every block's convolution by one frame.
sornak_status check_sizes(const GigaamHparams & hp) {
    // hop_length divides in mel_frame_count, and the other sizes set the lengths of the frame, the
    // window and the filter bank.
    if (hp.num_mels <= 0 || hp.n_fft <= 0 || hp.win_length <= 0 || hp.hop_length <= 0)
        return log_load_error(kName,
                              "front-end sizes must be positive (num_mels=%d, n_fft=%d, win_length=%d, hop_length=%d)",
                              hp.num_mels, hp.n_fft, hp.win_length, hp.hop_length);
    // power_rows writes win_length values into a frame of n_fft, so a longer window would run past
    // its end.
    if (hp.win_length > hp.n_fft) return log_load_error(kName, "win_length (%d) > n_fft (%d)", hp.win_length, hp.n_fft);
    // The mel rows are the encoder's input as they stand; no step between them changes the channel
    // count.
    if (hp.feat_in != hp.num_mels)
        return log_load_error(kName, "encoder.feat_in (%d) != frontend.num_mels (%d)", hp.feat_in, hp.num_mels);
    // Zero passes: it is what a CTC model leaves in pred_n_layers.
    if (hp.n_layers < 0 || hp.pred_n_layers < 0)
        return log_load_error(kName, "layer counts out of range (n_layers=%d, predictor.n_layers=%d)", hp.n_layers,
                              hp.pred_n_layers);
    // With (k - 1) / 2 frames of padding on each side, a kernel of 31 pads 15 and 15 and keeps T
    // frames, whereas 30 pads 14 and 14 and leaves T - 1.
    if (hp.subs_kernel_size <= 0 || hp.conv_kernel <= 0 || hp.conv_kernel % 2 == 0)
        return log_load_error(kName,
                              "unusable kernel sizes (subs_kernel_size=%d, conv_kernel=%d; conv_kernel must be odd)",
                              hp.subs_kernel_size, hp.conv_kernel);
    // The front end is this architecture's own: the core's bound on its frame rate is checked here.
    if (const std::string rate = frame_rate_problem(hp.hop_length, hp.sample_rate); !rate.empty())
        return log_load_error(kName, "%s", rate.c_str());
    return SORNAK_STATUS_OK;
}

}  // namespace

sornak_status load_hparams(const gguf_context * g, GigaamHparams * hp) {
    if (!g || !hp) return SORNAK_STATUS_INVALID_ARGUMENT;
    sornak_status st = read_head_kind(g, hp);
    if (st == SORNAK_STATUS_OK) st = read_encoder(g, hp);
    if (st == SORNAK_STATUS_OK) st = read_head(g, hp);
    if (st == SORNAK_STATUS_OK) st = read_frontend(g, hp);
    // Runs only after every reader succeeded, so a zero seen here came from the file and not from
    // an unread field, except for the other head's fields.
    if (st == SORNAK_STATUS_OK) st = check_sizes(*hp);
    return st;
}

}  // namespace sornak::gigaam
