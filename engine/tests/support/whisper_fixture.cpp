#include "support/whisper_fixture.h"

namespace sornak::test {

void WhisperFixture::fill_keys(GgufWriter & w) const {
    const auto u = [](int v) { return static_cast<uint32_t>(v); };
    w.str("general.architecture", "whisper");
    if (!variant.empty()) w.str("stt.variant", variant);
    if (!languages.empty()) w.strs("general.languages", languages);
    w.u32("stt.whisper.encoder.n_layers", u(enc_n_layers))
        .u32("stt.whisper.encoder.d_model", u(d_model))
        .u32("stt.whisper.encoder.n_heads", u(n_heads))
        .u32("stt.whisper.encoder.ffn_dim", u(ffn_dim))
        .u32("stt.whisper.encoder.num_mel_bins", u(n_mels))
        .u32("stt.whisper.encoder.max_source_positions", u(max_source_positions))
        .str("stt.whisper.encoder.activation", "gelu")
        .u32("stt.whisper.decoder.n_layers", u(dec_n_layers))
        .u32("stt.whisper.decoder.d_model", u(d_model))
        .u32("stt.whisper.decoder.n_heads", u(n_heads))
        .u32("stt.whisper.decoder.ffn_dim", u(ffn_dim))
        .u32("stt.whisper.decoder.max_target_positions", u(max_target_positions))
        .u32("stt.whisper.decoder.vocab_size", u(WhisperIds::kVocab))
        .str("stt.whisper.decoder.activation", "gelu")
        .u32("stt.whisper.decoder_start_token_id", u(WhisperIds::kStartOfTranscript))
        .u32("stt.whisper.no_timestamps_token_id", u(WhisperIds::kNoTimestamps))
        .u32("stt.whisper.transcribe_token_id", u(WhisperIds::kTranscribe))
        .u32("stt.whisper.translate_token_id", u(WhisperIds::kTranslate))
        .u32("stt.whisper.prev_sot_token_id", u(WhisperIds::kStartOfPrev))
        .i32s("stt.whisper.suppress_tokens", {1, 3})
        .i32s("stt.whisper.begin_suppress_tokens", {0, WhisperIds::kEndOfText})
        .str("stt.frontend.type", "mel")
        .u32("stt.frontend.num_mels", u(n_mels))
        .u32("stt.frontend.sample_rate", 16000)
        .u32("stt.frontend.n_fft", u(n_fft))
        .u32("stt.frontend.win_length", u(n_fft))
        .u32("stt.frontend.hop_length", u(hop_length))
        .str("stt.frontend.window", "hann_periodic")
        .str("stt.frontend.normalize", "whisper_logmel")
        .u32("stt.frontend.chunk_length", 0)
        .u32("stt.frontend.n_samples", u(n_samples))
        .u32("stt.frontend.nb_max_frames", u(nb_max_frames))
        .boolean("stt.capability.lang_detect", true)
        .boolean("stt.capability.translate", true)
        .boolean("stt.capability.timestamps", true);
}

}  // namespace sornak::test
