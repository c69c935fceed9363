/*
 * Reads filter-bank and SAN-M encoder settings from GGUF metadata into field records, then checks
 * the encoder's numbers. Each reader threads one status through its steps, so a step runs only
 * while it is OK and the first failure is what the caller gets. The shape check looks only at the
 * record, so it belongs after read_sanm_encoder_keys has succeeded.
 */
#include "model/fbank_frontend_keys.h"

#include "core/gguf_meta.h"
#include "core/log.h"
#include "model/mel_frontend_keys.h"

namespace sornak {

sornak_status read_fbank_frontend_keys(const gguf_context * g, const char * name, FbankFrontendFields * hp) {
    const std::string f = "stt.frontend.";
    const auto key = [&](const char * k) { return f + k; };
    sornak_status st = read_frame_keys(g, name, hp);
    if (st == SORNAK_STATUS_OK) st = gguf_require_string(g, key("fbank_style").c_str(), name, &hp->fbank_style);
    if (st == SORNAK_STATUS_OK) st = gguf_require_f32(g, key("dither").c_str(), name, &hp->dither);
    if (st == SORNAK_STATUS_OK)
        st = gguf_optional_bool(g, key("upscale_samples").c_str(), name, true, &hp->upscale_samples);
    if (st == SORNAK_STATUS_OK) st = gguf_optional_bool(g, key("snip_edges").c_str(), name, true, &hp->snip_edges);
    if (st == SORNAK_STATUS_OK) st = gguf_require_u32s(g, f, name, {{"lfr_m", &hp->lfr_m}, {"lfr_n", &hp->lfr_n}});
    return st;
}

sornak_status read_sanm_encoder_keys(const gguf_context * g, const std::string & prefix, const char * name,
                                     SanmEncoderFields * hp) {
    // The key names are appended to the prefix directly, so it must end in its dot: "x.encoder."
    // gives "x.encoder.n_blocks".
    sornak_status st = gguf_require_u32s(g, prefix, name,
                                         {{"n_blocks", &hp->enc_n_blocks},
                                          {"tp_blocks", &hp->enc_tp_blocks},
                                          {"d_model", &hp->enc_d_model},
                                          {"d_input", &hp->enc_d_input},
                                          {"n_heads", &hp->enc_n_heads},
                                          {"d_ff", &hp->enc_d_ff},
                                          {"kernel_size", &hp->enc_kernel_size},
                                          {"sanm_shift", &hp->enc_sanm_shift}});
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_string(g, (prefix + "attention_type").c_str(), name, &hp->enc_attention_type);
    if (st == SORNAK_STATUS_OK)
        st = gguf_optional_bool(g, (prefix + "normalize_before").c_str(), name, true, &hp->enc_normalize_before);
    return st;
}

sornak_status check_sanm_encoder_shape(const SanmEncoderFields & hp, const char * name) {
    // tp_blocks may be 0, unlike the widths. An odd kernel has a centre, so symmetric padding can
    // keep the sequence length: 11 takes 5 on each side, while 10 would need 4.5.
    if (hp.enc_n_blocks < 2 || hp.enc_tp_blocks < 0 || hp.enc_d_model <= 0 || hp.enc_d_input <= 0 ||
        hp.enc_n_heads <= 0 || hp.enc_d_ff <= 0 || hp.enc_kernel_size <= 0 || hp.enc_kernel_size % 2 == 0)
        return log_load_error(
            name,
            "encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d n_heads=%d d_ff=%d "
            "kernel=%d — kernel must be positive and odd)",
            hp.enc_n_blocks, hp.enc_tp_blocks, hp.enc_d_model, hp.enc_d_input, hp.enc_n_heads, hp.enc_d_ff,
            hp.enc_kernel_size);
    // The heads share d_model evenly: 512 over 4 heads gives 128 each, while 512 over 6 leaves 2
    // and is refused. The check above has already ruled out n_heads of 0, which would make this
    // remainder undefined.
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return log_load_error(name, "encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                              hp.enc_n_heads);
    return SORNAK_STATUS_OK;
}

}  // namespace sornak
