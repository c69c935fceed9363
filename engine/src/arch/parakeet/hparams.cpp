/*
 * Reads a model's GGUF metadata into one EncoderHparams and refuses settings that are unsupported
 * or contradict each other. load_hparams runs the section readers first, then swaps full attention
 * for a local window where that applies, and finally runs the optional sections and the range
 * checks. The order matters, because later steps look at fields stored by earlier ones, such as
 * the attention style, the head kind and the masking flag. The first failure ends the load and its
 * status is returned, at which point the structure may be partly filled.
 */
#include "arch/parakeet/hparams.h"

#include <gguf.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "core/gguf_meta.h"
#include "core/log.h"

namespace sornak::parakeet {
namespace {

constexpr const char * kName = "parakeet";
constexpr int32_t kFallbackContext = 256;  // local attention of a full-attention checkpoint

// Declared separately to carry the format attribute, which GCC does not accept after the
// declarator of a definition. It makes the compiler check the arguments against the format string.
sornak_status fail(const char * format, ...) __attribute__((format(printf, 1, 2)));
// Logs the formatted reason and returns the load error, so that a reader can report and leave in
// one return statement. Text beyond the 960-byte buffer is cut off by vsnprintf.
sornak_status fail(const char * format, ...) {
    char text[960];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log_message(kLogError, "parakeet: %s", text);
    return SORNAK_STATUS_GGUF_LOAD_ERROR;
}

bool has_key(const gguf_context * g, const char * key) { return gguf_find_key(g, key) >= 0; }

// Runs the readers in order and stops at the first failure.
template <typename... Steps>
sornak_status first_failure(Steps &&... steps) {
    // The comma fold below evaluates its operands from left to right. Once st holds an error the
    // remaining steps are not called, so a step may rely on what the steps before it stored.
    sornak_status st = SORNAK_STATUS_OK;
    ((st = st == SORNAK_STATUS_OK ? steps() : st), ...);
    return st;
}

// stt.parakeet.encoder.att_context_size_choices: (left, right) pairs whose first is the model's
// own context.
sornak_status read_context_menu(const gguf_context * g, fastconformer::EncoderHparams * hp) {
    const char * key = "stt.parakeet.encoder.att_context_size_choices";
    std::vector<int32_t> flat;
    switch (gguf_try_i32_array(g, key, &flat)) {
        case 0:
            // Without the array, the menu is the single pair made of the left and right context.
            // Both must therefore have been read before this function runs.
            hp->att_context_menu = {{hp->att_context_left, hp->att_context_right}};
            return SORNAK_STATUS_OK;
        case kRead:
            break;
        default:
            return fail("%s has wrong type (expected int32 array)", key);
    }
    // The empty case is refused too, which keeps the reads of flat[0] and flat[1] below within
    // bounds.
    if (flat.empty() || flat.size() % 2 != 0) return fail("%s has odd length %zu (expected pairs)", key, flat.size());
    if (flat[0] != hp->att_context_left || flat[1] != hp->att_context_right) {
        return fail(
            "att_context_size_choices[0] = (%d, %d) but att_context_left/right = (%d, %d); GGUF is inconsistent",
            flat[0], flat[1], hp->att_context_left, hp->att_context_right);
    }
    hp->att_context_menu.clear();
    // An array {70, 13, 70, 6} becomes the pairs (70, 13) and (70, 6), and is accepted only if the
    // model's own context is (70, 13).
    for (size_t i = 0; i < flat.size(); i += 2) hp->att_context_menu.emplace_back(flat[i], flat[i + 1]);
    return SORNAK_STATUS_OK;
}

// Reads the encoder's dimensions, attention settings, convolution settings and streaming sizes.
// The dimensions are required, while the rest fall back to defaults. Strings are turned into enum
// values here and unknown ones refused, whereas the ranges of the dimensions are left to
// check_encoder.
sornak_status read_encoder(const gguf_context * g, fastconformer::EncoderHparams * hp) {
    const std::string e = "stt.parakeet.encoder.";
    sornak_status st = gguf_require_u32s(g, e, kName,
                                         {{"n_layers", &hp->n_layers},
                                          {"d_model", &hp->d_model},
                                          {"n_heads", &hp->n_heads},
                                          {"d_ff", &hp->d_ff},
                                          {"conv_kernel", &hp->conv_kernel},
                                          {"subsampling_factor", &hp->subsampling_factor},
                                          {"subsampling_channels", &hp->subsampling_channels},
                                          {"pos_emb_max_len", &hp->pos_emb_max_len}});
    if (st != SORNAK_STATUS_OK) return st;
    std::string style, conv_norm;
    // The order inside this list is significant: read_context_menu compares against the two
    // context values read just before it. A context that is absent becomes -1, and load_hparams
    // later takes a negative value on both sides as full attention.
    st = first_failure(
        [&] { return gguf_optional_bool(g, (e + "use_bias").c_str(), kName, false, &hp->use_bias); },
        [&] { return gguf_optional_bool(g, (e + "xscaling").c_str(), kName, false, &hp->xscaling); },
        [&] { return gguf_optional_i32(g, (e + "att_context_left").c_str(), kName, -1, &hp->att_context_left); },
        [&] { return gguf_optional_i32(g, (e + "att_context_right").c_str(), kName, -1, &hp->att_context_right); },
        [&] { return read_context_menu(g, hp); },
        [&] { return read_int_menu(g, (e + "att_chunk_left_choices").c_str(), &hp->att_chunk_left_menu); },
        [&] { return read_int_menu(g, (e + "att_chunk_chunk_choices").c_str(), &hp->att_chunk_chunk_menu); },
        [&] { return read_int_menu(g, (e + "att_chunk_right_choices").c_str(), &hp->att_chunk_right_menu); },
        [&] { return gguf_optional_string(g, (e + "att_context_style").c_str(), kName, "regular", &style); });
    if (st != SORNAK_STATUS_OK) return st;

    if (style == "regular") {
        hp->att_context_style = fastconformer::kAttRegular;
    } else if (style == "chunked_limited") {
        hp->att_context_style = fastconformer::kAttChunkedLimited;
    } else if (style == "chunked_limited_with_rc") {
        hp->att_context_style = fastconformer::kAttChunkedLimitedWithRc;
        // The three menus are optional for the other styles, and read_int_menu leaves them empty
        // when absent. This style takes its left, chunk and right sizes from them, so each needs
        // at least one entry.
        if (hp->att_chunk_left_menu.empty() || hp->att_chunk_chunk_menu.empty() || hp->att_chunk_right_menu.empty()) {
            return fail(
                "att_context_style=chunked_limited_with_rc requires non-empty att_chunk_{left,chunk,right}_choices "
                "arrays in the GGUF; got %zu/%zu/%zu entries",
                hp->att_chunk_left_menu.size(), hp->att_chunk_chunk_menu.size(), hp->att_chunk_right_menu.size());
        }
    } else {
        return fail("unsupported att_context_style \"%s\" (allowed: regular, chunked_limited, chunked_limited_with_rc)",
                    style.c_str());
    }

    // An absent convolution context stays at -1. Whether the values suit the kernel is left to
    // check_conv_padding, the last step of load_hparams.
    st = first_failure(
        [&] { return gguf_optional_i32(g, (e + "conv_context_left").c_str(), kName, -1, &hp->conv_context_left); },
        [&] { return gguf_optional_i32(g, (e + "conv_context_right").c_str(), kName, -1, &hp->conv_context_right); },
        [&] { return gguf_optional_string(g, (e + "conv_norm_type").c_str(), kName, "batch_norm", &conv_norm); });
    if (st != SORNAK_STATUS_OK) return st;
    if (conv_norm == "batch_norm") {
        hp->conv_norm_type = fastconformer::kConvBatchNorm;
    } else if (conv_norm == "layer_norm") {
        hp->conv_norm_type = fastconformer::kConvLayerNorm;
    } else {
        return fail("unsupported conv_norm_type \"%s\" (allowed: batch_norm, layer_norm)", conv_norm.c_str());
    }
    // The streaming sizes default to 0, so a model without these keys still loads.
    const std::string s = e + "streaming.";
    return first_failure(
        [&] {
            return gguf_optional_i32(g, (s + "pre_encode_cache_size").c_str(), kName, 0, &hp->pre_encode_cache_size);
        },
        [&] {
            return gguf_optional_i32(g, (s + "drop_extra_pre_encoded").c_str(), kName, 0, &hp->drop_extra_pre_encoded);
        },
        [&] {
            return gguf_optional_i32(g, (s + "sampling_frames_first").c_str(), kName, 0, &hp->sampling_frames_first);
        });
}

// Settles the head kind and then reads only what that head needs. A file without the key counts as
// TDT, which makes the predictor, joint and duration keys mandatory for it.
sornak_status read_head(const gguf_context * g, fastconformer::EncoderHparams * hp) {
    std::string kind;
    sornak_status st = gguf_optional_string(g, "stt.parakeet.head_kind", kName, "tdt", &kind);
    if (st != SORNAK_STATUS_OK) return st;
    if (kind == "tdt") {
        hp->head_kind = fastconformer::kHeadTdt;
    } else if (kind == "rnnt") {
        hp->head_kind = fastconformer::kHeadRnnt;
    } else if (kind == "ctc") {
        hp->head_kind = fastconformer::kHeadCtc;
    } else {
        return fail("unsupported head_kind \"%s\" (allowed: tdt, rnnt, ctc)", kind.c_str());
    }
    // CTC has neither predictor nor joint, so it returns before their required keys are asked for.
    // check_transducer skips this head in the same way.
    if (hp->head_kind == fastconformer::kHeadCtc) {
        hp->durations.clear();
        hp->max_symbols = 0;
        return SORNAK_STATUS_OK;
    }
    st = gguf_require_u32s(g, "stt.parakeet.", kName,
                           {{"predictor.hidden", &hp->predictor_hidden},
                            {"predictor.n_layers", &hp->predictor_layers},
                            {"predictor.vocab", &hp->predictor_vocab},
                            {"joint.hidden", &hp->joint_hidden},
                            {"joint.num_extra_outputs", &hp->joint_extra_outputs}});
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_string(g, "stt.parakeet.joint.activation", kName, &hp->joint_activation);
    if (st != SORNAK_STATUS_OK) return st;
    // RNN-T has no durations and a fixed limit of 10 symbols. Its extra output count is still read
    // from the file, and check_transducer insists that it is 0.
    if (hp->head_kind == fastconformer::kHeadRnnt) {
        hp->durations.clear();
        hp->max_symbols = 10;
        return SORNAK_STATUS_OK;
    }
    if (gguf_try_i32_array(g, "stt.parakeet.tdt.durations", &hp->durations) != kRead) {
        return fail("required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)");
    }
    // The default is stored before the optional read, so it stands when the key is absent. Only a
    // value of the wrong type is an error here, and the sign is checked in check_transducer.
    hp->max_symbols = 10;
    if (gguf_try_u32(g, "stt.parakeet.tdt.max_symbols", &hp->max_symbols) == kWrongType) {
        return fail("optional KV \"stt.parakeet.tdt.max_symbols\" has wrong type");
    }
    return SORNAK_STATUS_OK;
}

// Reads the audio front end's settings, which are required without exception. A file that leaves
// one out fails here instead of running with a guessed value, and check_frontend later decides
// whether the values can be used.
sornak_status read_frontend(const gguf_context * g, fastconformer::EncoderHparams * hp) {
    const std::string f = "stt.frontend.";
    auto str = [&](const char * key, std::string * out) {
        return gguf_require_string(g, (f + key).c_str(), kName, out);
    };
    auto real = [&](const char * key, float * out) { return gguf_require_f32(g, (f + key).c_str(), kName, out); };
    return first_failure([&] { return str("type", &hp->frontend_type); },
                         [&] {
                             return gguf_require_u32s(g, f, kName,
                                                      {{"num_mels", &hp->num_mels},
                                                       {"sample_rate", &hp->sample_rate},
                                                       {"n_fft", &hp->n_fft},
                                                       {"win_length", &hp->win_length},
                                                       {"hop_length", &hp->hop_length}});
                         },
                         [&] { return str("window", &hp->window); }, [&] { return str("normalize", &hp->normalize); },
                         [&] { return real("dither", &hp->dither); },
                         [&] { return real("pre_emphasis", &hp->pre_emphasis); },
                         [&] { return real("f_min", &hp->f_min); }, [&] { return real("f_max", &hp->f_max); });
}

// Reads the optional prompt section, which maps locale names to prompt indices through two
// parallel arrays. Unlike most sections it validates its own values, so no separate check function
// exists for it.
sornak_status read_prompt(const gguf_context * g, fastconformer::EncoderHparams * hp) {
    const std::string p = "stt.parakeet.prompt.";
    if (!has_key(g, (p + "num_prompts").c_str())) return SORNAK_STATUS_OK;
    sornak_status st = gguf_require_u32(g, (p + "num_prompts").c_str(), kName, &hp->num_prompts);
    // A count of 0 returns success with has_prompt untouched, so the model is treated like one
    // without a prompt section and the keys below are not required.
    if (st != SORNAK_STATUS_OK || hp->num_prompts < 1) return st;
    hp->has_prompt = true;
    st = first_failure(
        [&] { return gguf_require_u32(g, (p + "hidden").c_str(), kName, &hp->prompt_hidden); },
        [&] { return gguf_require_string(g, (p + "field").c_str(), kName, &hp->prompt_field); },
        [&] { return gguf_require_string(g, (p + "activation").c_str(), kName, &hp->prompt_activation); });
    if (st != SORNAK_STATUS_OK) return st;
    switch (gguf_try_string_array(g, (p + "dictionary.locales").c_str(), &hp->prompt_locales)) {
        case kRead:
            break;
        case kWrongType:
            return fail("stt.parakeet.prompt.dictionary.locales has wrong type (expected string array)");
        default:
            return fail("stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0");
    }
    switch (gguf_try_i32_array(g, (p + "dictionary.indices").c_str(), &hp->prompt_indices)) {
        case kRead:
            break;
        case kWrongType:
            return fail("stt.parakeet.prompt.dictionary.indices has wrong type (expected int32 array)");
        default:
            return fail("stt.parakeet.prompt.dictionary.indices is required when prompt.num_prompts > 0");
    }
    // Entry i of the locales belongs to entry i of the indices, so unequal lengths would leave a
    // name without an index or an index without a name.
    if (hp->prompt_locales.size() != hp->prompt_indices.size()) {
        return fail("prompt dictionary locales/indices length mismatch (%zu vs %zu)", hp->prompt_locales.size(),
                    hp->prompt_indices.size());
    }
    // The value -1 stands for no automatic prompt. has_auto is kept separately so that the range
    // test below applies only to an id that came from the file, and does not reject this marker.
    hp->prompt_auto_id = -1;
    const bool has_auto = has_key(g, (p + "auto_id").c_str());
    if (has_auto) {
        st = gguf_require_u32(g, (p + "auto_id").c_str(), kName, &hp->prompt_auto_id);
        if (st != SORNAK_STATUS_OK) return st;
    }
    if (hp->prompt_activation != "relu") {
        return fail("unsupported prompt activation \"%s\" (only \"relu\" is implemented)",
                    hp->prompt_activation.c_str());
    }
    if (hp->prompt_hidden <= 0) return fail("prompt.hidden must be > 0 (got %d)", hp->prompt_hidden);
    // Valid indices run from 0 to num_prompts - 1: with 128 prompts, 127 is accepted and 128 is
    // refused.
    for (int32_t index : hp->prompt_indices) {
        if (index < 0 || index >= hp->num_prompts) {
            return fail("prompt dictionary index %d out of range [0, %d)", index, hp->num_prompts);
        }
    }
    if (has_auto && (hp->prompt_auto_id < 0 || hp->prompt_auto_id >= hp->num_prompts)) {
        return fail("prompt.auto_id %d out of range [0, %d)", hp->prompt_auto_id, hp->num_prompts);
    }
    return SORNAK_STATUS_OK;
}

// Reads two optional behaviour switches, the encoder's length masking and the scope of the TDT
// symbol budget. Their defaults, "none" and "per_frame", leave the flags as they were. Whether
// they fit the attention style and head is decided in load_hparams, once both are known.
sornak_status read_modes(const gguf_context * g, fastconformer::EncoderHparams * hp) {
    std::string masking, budget;
    sornak_status st = gguf_optional_string(g, "stt.parakeet.encoder.length_masking", kName, "none", &masking);
    if (st != SORNAK_STATUS_OK) return st;
    // Both names turn masking on, and "transformers" additionally selects its variant. Setting
    // length_masking also keeps load_hparams from replacing full attention by a local window.
    if (masking == "kestrel" || masking == "transformers") {
        hp->length_masking = true;
        hp->transformers_masking = masking == "transformers";
    } else if (masking != "none") {
        return fail("unsupported encoder.length_masking \"%s\"", masking.c_str());
    }
    st = gguf_optional_string(g, "stt.parakeet.tdt.symbol_budget", kName, "per_frame", &budget);
    if (st != SORNAK_STATUS_OK) return st;
    if (budget == "global") {
        hp->symbol_budget_global = true;
    } else if (budget != "per_frame") {
        return fail("unsupported tdt.symbol_budget \"%s\"", budget.c_str());
    }
    return SORNAK_STATUS_OK;
}

// The presence of vad.hidden decides whether the model has this section. Once it is there, the
// other VAD keys and the segmenter keys become mandatory, so a half-written section fails to load.
sornak_status read_vad(const gguf_context * g, fastconformer::EncoderHparams * hp) {
    if (!has_key(g, "stt.parakeet.vad.hidden")) return SORNAK_STATUS_OK;
    hp->has_vad = true;
    std::string activation;
    auto real = [&](const char * key, float * out) { return gguf_require_f32(g, key, kName, out); };
    const sornak_status st = first_failure(
        [&] { return gguf_require_u32(g, "stt.parakeet.vad.hidden", kName, &hp->vad_hidden); },
        [&] { return gguf_require_u32(g, "stt.parakeet.vad.context_kernel", kName, &hp->vad_context_kernel); },
        [&] { return gguf_require_string(g, "stt.parakeet.vad.activation", kName, &activation); },
        [&] { return real("stt.parakeet.vad.speech_threshold", &hp->speech_threshold); },
        [&] { return real("stt.parakeet.vad.min_speech_seconds", &hp->min_speech_seconds); },
        [&] { return real("stt.parakeet.vad.min_gap_seconds", &hp->min_gap_seconds); },
        [&] { return real("stt.parakeet.segmenter.max_segment_seconds", &hp->max_segment_seconds); },
        [&] { return real("stt.parakeet.segmenter.min_segment_seconds", &hp->min_segment_seconds); },
        [&] { return real("stt.parakeet.segmenter.min_pause_seconds", &hp->min_pause_seconds); },
        [&] { return real("stt.parakeet.segmenter.scan_block_seconds", &hp->scan_block_seconds); });
    if (st != SORNAK_STATUS_OK) return st;
    // An odd kernel has a centre frame with equal context on both sides. The scan block must hold
    // at least one segment of maximum length: with a maximum of 30 seconds, a block of 20 is
    // refused and one of 30 passes. A NaN duration in these comparisons also makes ok false.
    const bool ok = activation == "silu" && hp->vad_hidden > 0 && hp->vad_context_kernel > 0 &&
                    hp->vad_context_kernel % 2 == 1 && hp->max_segment_seconds > hp->min_segment_seconds &&
                    hp->scan_block_seconds >= hp->max_segment_seconds;
    if (!ok) {
        return fail("unsupported vad/segmenter config (activation \"%s\", hidden %d, kernel %d)", activation.c_str(),
                    hp->vad_hidden, hp->vad_context_kernel);
    }
    return SORNAK_STATUS_OK;
}

// Reads which encoder layers get speaker kernels. An absent or empty list is valid and means none,
// in which case the type and background keys are not looked at.
sornak_status read_speaker_kernels(const gguf_context * g, fastconformer::EncoderHparams * hp) {
    const char * key = "stt.parakeet.encoder.spk_kernel_layers";
    const int got = gguf_try_i32_array(g, key, &hp->spk_kernel_layers);
    if (got == kWrongType) return fail("%s has wrong type (expected int32 array)", key);
    if (got != kRead || hp->spk_kernel_layers.empty()) return SORNAK_STATUS_OK;
    hp->has_spk_kernel = true;
    sornak_status st = gguf_require_string(g, "stt.parakeet.encoder.spk_kernel_type", kName, &hp->spk_kernel_type);
    if (st != SORNAK_STATUS_OK) return st;
    if (hp->spk_kernel_type != "ff") {
        return fail("unsupported spk_kernel_type \"%s\" (only \"ff\" is implemented)", hp->spk_kernel_type.c_str());
    }
    st = gguf_optional_bool(g, "stt.parakeet.encoder.add_bg_spk_kernel", kName, false, &hp->add_bg_spk_kernel);
    if (st != SORNAK_STATUS_OK) return st;
    // The list may name only layer 0, so a file that asks for injection elsewhere is refused
    // instead of being run with those kernels ignored.
    for (int32_t layer : hp->spk_kernel_layers) {
        if (layer != 0)
            return fail("spk_kernel_layers entry %d unsupported (only layer-0 injection implemented)", layer);
    }
    return SORNAK_STATUS_OK;
}

// Range checks on the encoder's dimensions. The test for positive values has to come first,
// because the remainder below would otherwise divide by zero when n_heads is 0.
sornak_status check_encoder(const fastconformer::EncoderHparams & hp) {
    if (hp.n_layers < 1 || hp.d_model < 1 || hp.n_heads < 1 || hp.d_ff < 1 || hp.conv_kernel < 1 ||
        hp.subsampling_factor < 1 || hp.subsampling_channels < 1) {
        return fail("encoder hparams must be positive");
    }
    // The heads split d_model evenly: 512 with 8 heads gives 64 values per head, while 512 with 7
    // heads leaves a remainder and is refused.
    if (hp.d_model % hp.n_heads != 0) {
        return fail("encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model, hp.n_heads);
    }
    return SORNAK_STATUS_OK;
}

// Checks the predictor and joint settings, then the rules of the particular transducer head. It
// relies on read_head having emptied or filled the durations to match the head kind.
sornak_status check_transducer(const fastconformer::EncoderHparams & hp) {
    if (hp.head_kind == fastconformer::kHeadCtc) return SORNAK_STATUS_OK;
    // The vocabulary includes the blank as its last class, so at least 2 classes are needed for
    // there to be one real token.
    if (hp.predictor_hidden < 1 || hp.predictor_layers < 1 || hp.predictor_vocab < 2) {
        return fail("predictor hparams must be positive");
    }
    if (hp.joint_hidden < 1 || hp.joint_extra_outputs < 0) return fail("joint hparams invalid");
    const std::string & act = hp.joint_activation;
    if (act != "relu" && act != "sigmoid" && act != "tanh") {
        return fail("unsupported joint activation \"%s\" (only relu, sigmoid, tanh are implemented)", act.c_str());
    }
    if (hp.head_kind == fastconformer::kHeadRnnt) {
        if (hp.joint_extra_outputs != 0) {
            return fail("head_kind=rnnt requires joint.num_extra_outputs=0 (got %d)", hp.joint_extra_outputs);
        }
        return SORNAK_STATUS_OK;
    }
    if (hp.durations.empty()) return fail("stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)");
    // The joint emits one extra logit per duration, and the position of the winning logit selects
    // the duration. For durations {0, 1, 2, 3, 4} the extra output count must be 5, or logits and
    // durations would no longer line up.
    if (hp.durations.size() != static_cast<size_t>(hp.joint_extra_outputs)) {
        return fail("stt.parakeet.tdt.durations length (%zu) must equal joint.num_extra_outputs (%d)",
                    hp.durations.size(), hp.joint_extra_outputs);
    }
    // A duration of 0 is allowed and means that the token covers no frames. A negative one would
    // move the decoder back in time.
    for (int32_t d : hp.durations) {
        if (d < 0) return fail("stt.parakeet.tdt.durations contains negative value %d", d);
    }
    if (hp.max_symbols < 0) return fail("stt.parakeet.tdt.max_symbols must be >= 0 (got %d)", hp.max_symbols);
    return SORNAK_STATUS_OK;
}

// Accepts only front-end settings that are implemented and fit together. The power-of-two test
// needs a positive n_fft, which the first check ensures.
sornak_status check_frontend(const fastconformer::EncoderHparams & hp) {
    if (hp.num_mels < 1 || hp.sample_rate < 1 || hp.n_fft < 1 || hp.win_length < 1 || hp.hop_length < 1) {
        return fail("frontend dimensions must be positive");
    }
    // The analysis window is placed inside the FFT frame, so it may be shorter than n_fft or equal
    // to it, but not longer.
    if (hp.win_length > hp.n_fft) return fail("frontend win_length (%d) > n_fft (%d)", hp.win_length, hp.n_fft);
    // The condition is written as a negated range so that NaN is refused as well, since
    // comparisons with NaN are false. The dither test below uses the same form.
    if (!(hp.f_min >= 0.0f && hp.f_min < hp.f_max)) {
        return fail("frontend mel band invalid: f_min=%f f_max=%f", hp.f_min, hp.f_max);
    }
    if (!(hp.dither >= 0.0f)) return fail("frontend dither must be >= 0 (got %f)", hp.dither);
    if (hp.frontend_type != "mel")
        return fail("unsupported frontend type \"%s\" (only \"mel\")", hp.frontend_type.c_str());
    if (hp.window != "hann") {
        return fail("unsupported frontend window \"%s\" (only \"hann\" is implemented)", hp.window.c_str());
    }
    if (hp.normalize != "per_feature" && hp.normalize != "none") {
        return fail("unsupported frontend normalize \"%s\" (only \"per_feature\" and \"none\" are implemented)",
                    hp.normalize.c_str());
    }
    // A power of two has a single bit set, so clearing it through n - 1 leaves zero: 512 & 511 is
    // 0, whereas 400 & 399 is 384 and is refused.
    if ((hp.n_fft & (hp.n_fft - 1)) != 0) {
        return fail("frontend n_fft (%d) must be a power of 2 (radix-2 FFT requirement)", hp.n_fft);
    }
    // Mel filters above the Nyquist frequency would stay empty and feed the encoder constant bands.
    return fastconformer::check_band_fits(hp.sample_rate, hp.f_max);
}

}  // namespace

// Reads an optional integer list. An absent key is not an error and clears `out`, so entries from
// an earlier use cannot survive, while a wrong type fails the load.
sornak_status read_int_menu(const gguf_context * gguf, const char * key, std::vector<int32_t> * out) {
    switch (gguf_try_i32_array(gguf, key, out)) {
        case kRead:
            return SORNAK_STATUS_OK;
        case kWrongType:
            return fail("%s has wrong type (expected int32 array)", key);
        default:
            out->clear();
            return SORNAK_STATUS_OK;
    }
}

// Fills `hp` from the metadata and returns the first error met. Null arguments give a status of
// their own, distinct from that of a bad file. The caller should use `hp` only on success, because
// a failing step leaves the fields stored before it in place.
sornak_status load_hparams(const gguf_context * g, fastconformer::EncoderHparams * hp) {
    if (!g || !hp) return SORNAK_STATUS_INVALID_ARGUMENT;
    const sornak_status st = first_failure([&] { return read_encoder(g, hp); }, [&] { return read_head(g, hp); },
                                           [&] { return read_frontend(g, hp); }, [&] { return read_prompt(g, hp); },
                                           [&] { return read_modes(g, hp); });
    if (st != SORNAK_STATUS_OK) return st;

    // Full attention, marked by a negative context on both sides, is replaced by a window of 256
    // frames each way. The menu is rewritten along with it, so that its first pair still equals
    // the model's own context. This has to follow read_modes, because a model with length masking
    // keeps its full attention.
    if (hp->att_context_style == fastconformer::kAttRegular && hp->att_context_left < 0 && hp->att_context_right < 0 &&
        !hp->length_masking) {
        hp->att_context_left = hp->att_context_right = kFallbackContext;
        hp->att_context_menu = {{kFallbackContext, kFallbackContext}};
        log_message(kLogInfo, "parakeet: full-attention checkpoint; using local attention [%d, %d]", kFallbackContext,
                    kFallbackContext);
    }

    // These steps need the stored and adjusted values. read_vad comes first because the lambda
    // after it tests has_vad, and the range checks follow once the fields they look at have been
    // read.
    return first_failure(
        [&] { return read_vad(g, hp); },
        [&] {
            if ((hp->length_masking || hp->has_vad) && hp->att_context_style != fastconformer::kAttRegular)
                return fail("kestrel masking / VAD head require regular attention");
            // The chunk size of the attention mask is att_context_right + 1 frames.
            if (hp->att_context_style == fastconformer::kAttChunkedLimited && hp->att_context_right < 0)
                return fail("att_context_style=chunked_limited requires att_context_right >= 0 (got %d)",
                            hp->att_context_right);
            // read_modes accepts the budget key for whatever head the file has, so the combination
            // is checked here, where the head kind is known.
            if (hp->symbol_budget_global && hp->head_kind != fastconformer::kHeadTdt)
                return fail("tdt.symbol_budget=global requires a TDT head");
            return SORNAK_STATUS_OK;
        },
        [&] { return read_speaker_kernels(g, hp); }, [&] { return check_encoder(*hp); },
        [&] { return check_transducer(*hp); }, [&] { return check_frontend(*hp); },
        [&] { return fastconformer::check_conv_padding(*hp, kName, "stt.parakeet.encoder."); });
}

}  // namespace sornak::parakeet
