/*
 * Takes PCM samples to a session result in one pass. run_utterance computes the features, rebuilds
 * the session's ggml context and encoder graph, has the scheduler allocate it, fills the inputs,
 * computes, and copies the output to the host; decode then runs the head's decoder and
 * assemble_result turns the tokens into the result. The stages hand data on through the session:
 * features, run_ctx, run_sched, enc_out_host and decoded. The order is fixed, because inputs have
 * no memory until the graph is allocated and the output has no values until it is computed.
 */
#include "arch/parakeet/utterance.h"

#include <ggml-backend.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "arch/parakeet/result.h"
#include "backend/graph_compute.h"
#include "backend/teardown.h"
#include "core/clock.h"
#include "core/heap.h"
#include "core/log.h"
#include "debug/dump.h"
#include "fastconformer/attention_inputs.h"
#include "fastconformer/encoder_graph.h"
#include "fastconformer/encoder_inputs.h"

namespace sornak::parakeet {

namespace {

constexpr int kAllocSite = 1164;

// Mode 0 supervision: features of frames whose encoder frame is inactive become 0.
void mask_features(std::vector<float> & features, int n_mels, int n_frames, const SpeakerSupervision & sup,
                   int subsampling_factor) {
    // A factor below 1 falls back to 8, which also keeps the division below defined.
    const int factor = subsampling_factor < 1 ? 8 : subsampling_factor;
    for (int m = 0; m < n_mels; ++m)
        for (int j = 0; j < n_frames; ++j) {
            // Features are stored bin by bin, so all frames of one mel bin lie side by side.
            float & v = features[static_cast<size_t>(m) * n_frames + j];
            // Feature frame j belongs to encoder frame j / factor: with factor 8, frames 0 to 7
            // fall in 0 and frame 17 in 2.
            const size_t w = static_cast<size_t>(j / factor);
            // The zero test must come first: an exact zero becomes zero_value even in an inactive
            // frame, while a value zeroed by the second branch stays 0. Encoder frames past the
            // end of speaker_activity count as inactive, and so does an activity equal to the
            // threshold.
            if (v == 0.0f)
                v = sup.zero_value;
            else if (w >= sup.speaker_activity.size() || sup.speaker_activity[w] <= sup.threshold)
                v = 0.0f;
        }
}

void set_tensor(ggml_tensor * t, const void * data, size_t bytes) {
    // A null tensor is an input this graph does not have, and zero bytes is an empty list such as
    // no kept frames; both are skipped. Otherwise the tensor must already be allocated.
    if (t && bytes) ggml_backend_tensor_set(t, data, 0, bytes);
}

}  // namespace

// A return before the old context is freed leaves the previous run's run_ctx and enc_out in place;
// a later failure leaves enc_out null unless the compute had already succeeded. A null `params` is
// accepted here and gives a null language.
sornak_status run_utterance(ParakeetSession & s, const ParakeetModel & m, const float * pcm, int n_samples,
                            const sornak_run_params * params, const SpeakerSupervision * sup) {
    // The single abort check of a one-pass run.
    if (s.abort_callback && s.abort_requested()) return SORNAK_STATUS_ABORTED;

    // Features.
    dump_init();
    if (!m.frontend) {
        log_message(kLogError, "parakeet run: model has no MelFrontend (load skipped?)");
        return SORNAK_STATUS_INVALID_ARGUMENT;
    }
    const fastconformer::EncoderHparams & hp = m.hparams;
    // A length whose unavoidable memory exceeds the machine is refused before any work.
    const double need = fastconformer::encoder_floor_bytes(hp, n_samples / std::max(hp.hop_length, 1));
    const double have = physical_memory_bytes();
    // The estimate counts n_samples / hop_length frames, so 160000 samples at hop 160 are 1000
    // frames. A memory reading of 0 or less switches the check off.
    if (have > 0 && need > have) {
        log_message(kLogError, "parakeet run: %.0f s of audio need at least %.1f GB, more than the %.1f GB of memory",
                    static_cast<double>(n_samples) / std::max(hp.sample_rate, 1), need / 1e9, have / 1e9);
        return SORNAK_STATUS_INPUT_TOO_LONG;
    }
    int64_t t0 = now_us();
    int n_mels = 0, n_frames = 0;
    const int fst =
        m.frontend->compute(pcm, static_cast<size_t>(n_samples), s.features, n_mels, n_frames, s.run_threads(), 0);
    if (fst != SORNAK_STATUS_OK) {
        log_message(kLogError, "parakeet run: MelFrontend::compute failed (%s)", sornak_status_string(fst));
        return static_cast<sornak_status>(fst);
    }
    s.frontend_us = now_us() - t0;
    // Mode 0 acts on the features alone and must run before they are uploaded; mode 1 leaves them
    // as they are and works through graph inputs instead.
    if (sup && sup->mode == 0) mask_features(s.features, n_mels, n_frames, *sup, hp.subsampling_factor);

    // A fresh per-run context.
    if (s.run_ctx) {
        ggml_free(s.run_ctx);
        s.run_ctx = nullptr;
    }
    // enc_out points into the context just freed, so it is cleared before any early return can
    // leave it dangling.
    s.enc_out = nullptr;
    s.enc_out_host.clear();
    // The last field is no_alloc: this context holds only tensor and graph records, and the
    // scheduler provides the memory for their data.
    s.run_ctx = ggml_init({fastconformer::encoder_context_bytes(m.weights, hp, n_frames, 1), nullptr, true});
    if (!s.run_ctx) {
        log_message(kLogError, "parakeet run: ggml_init for compute_ctx failed");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }

    // The encoder graph, with the speaker kernels' inputs and the kept frames when supervision drives
    // those kernels.
    const bool supervised = sup && sup->mode == 1;
    std::vector<int32_t> kept;
    if (supervised) {
        const int64_t t_sub = fastconformer::subsampled_count(hp, n_frames);
        // Indices outside the subsampled length are dropped, while order and duplicates stay as
        // given: with t_sub = 10, {-1, 3, 10} becomes {3}.
        for (int32_t k : sup->keep_frames)
            if (k >= 0 && k <= t_sub - 1) kept.push_back(k);
    }
    uint64_t options = hp.length_masking ? fastconformer::kEncoderLengthMasks : 0;
    // The number of kept frames travels inside the options word, so the list has to be filtered
    // before the graph is built.
    if (supervised)
        options |= fastconformer::kEncoderSpeakerSupervision |
                   fastconformer::encoder_keep_option(static_cast<uint32_t>(kept.size()));
    const fastconformer::EncoderGraph g = fastconformer::build_encoder_graph(
        s.run_ctx, m.weights, hp, n_frames, encoder_kv_cast(s.kv_type), m.backend_name.c_str(), nullptr, 1, options);
    if (!g.graph || !g.output) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    // A null speaker mask input is the sign that the model has no speaker kernel. It is tested
    // here because the mask filling below writes to that tensor.
    if (supervised && !g.spk_mask_in) {
        log_message(kLogError, "parakeet run: speaker supervision requested but model has no spk kernel");
        return SORNAK_STATUS_INVALID_ARGUMENT;
    }

    // The run's scheduler over the session's own instances of the model's back ends.
    // Sized to this run's graph: a fixed size would be outgrown by long inputs and cost every
    // short run the set-up of a large one.
    if (const sornak_status st =
            s.ensure_run_scheduler(m.backends.backends, static_cast<size_t>(ggml_graph_size(g.graph)), "parakeet run");
        st != SORNAK_STATUS_OK)
        return st;
    // ggml requires a reset before a scheduler allocates a new graph; it drops the assignments and
    // allocations of the previous one.
    ggml_backend_sched_reset(s.run_sched);
    // Frames at the encoder's output; the length masks, prompt and chunk mask below are all filled
    // for this length.
    const int t = static_cast<int>(g.output->ne[1]);
    if (!sched_alloc_graph_reported(s.run_sched, g.graph, "parakeet", kAllocSite, t)) {
        log_message(kLogError, "parakeet run: ggml_backend_sched_alloc_graph failed");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }

    // Inputs: features, length masks, speaker masks, language prompt, position table and chunk
    // mask.
    set_tensor(g.mel_in, s.features.data(), s.features.size() * sizeof(float));
    dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
    // Stays -1 without length masking, which later selects the path that decodes every output
    // frame.
    int t_valid = -1;
    if (hp.length_masking) {
        std::vector<int32_t> valid;
        // The batch holds one utterance, so the lists have one entry each and the front of `valid`
        // is this clip's count of encoder frames.
        fastconformer::fill_encoder_masks(g, {fastconformer::subsampled_lengths(hp, n_samples, n_frames)}, {n_frames},
                                          t, valid);
        t_valid = valid.front();
    }
    if (supervised) {
        // The speaker masks are filled for the frames leaving the subsampling block, not for `t`,
        // the length of the final output.
        const int t_pre = static_cast<int>(g.pre_encode_out->ne[1]);
        fastconformer::fill_speaker_mask(t_pre, kept, g.spk_mask_in, sup->speaker_activity, 1.0f);
        fastconformer::fill_speaker_mask(t_pre, kept, g.bg_mask_in, sup->background_activity, 0.0f);
        set_tensor(g.keep_in, kept.data(), kept.size() * sizeof(int32_t));
    }
    if (g.prompt_in) {
        const char * language = params ? params->language : nullptr;
        const int id = fastconformer::prompt_index(hp, language);
        if (id < 0) {
            log_message(kLogError, "parakeet run: language %s%s%s not in prompt dictionary", language ? "\"" : "",
                        language ? language : "<null>", language ? "\"" : "");
            return SORNAK_STATUS_UNSUPPORTED_LANGUAGE;
        }
        std::vector<float> onehot;
        // The id came from the model's own prompt lookup, so one that does not fit num_prompts is
        // reported as a load error and not as an unsupported language.
        if (!fastconformer::build_prompt_onehot(onehot, hp.num_prompts, t, 1, {id})) {
            log_message(kLogError, "parakeet run: prompt_id %d out of range [0, %d)", id, hp.num_prompts);
            return SORNAK_STATUS_GGUF_LOAD_ERROR;
        }
        set_tensor(g.prompt_in, onehot.data(), onehot.size() * sizeof(float));
    }
    if (g.pos_emb_in) {
        fastconformer::fill_encoder_pos_table(g, hp, s.pos_table, s.inv_freq);
        set_tensor(g.pos_emb_in, s.pos_table.data(), s.pos_table.size() * sizeof(float));
        dump_tensor("enc.pos_emb", g.pos_emb_in, "encoder.pos_emb");
    }
    if (g.chunk_mask_in) {
        fastconformer::fill_encoder_chunk_mask(g, hp, t, s.chunk_mask);
        // The byte count comes from the tensor and not from the vector, so the fill must leave at
        // least ggml_nbytes bytes in s.chunk_mask.
        set_tensor(g.chunk_mask_in, s.chunk_mask.data(), ggml_nbytes(g.chunk_mask_in));
        dump_tensor("enc.attn.chunked_mask", g.chunk_mask_in, "encoder.attn.chunked_mask");
    }

    // Compute.
    t0 = now_us();
    // The clock was restarted just above, so encode_us covers the compute alone; graph building,
    // allocation and input upload are in none of the timings.
    const ggml_status cst = compute_graph(s.run_sched, g.graph, s.run_threads());
    if (cst != GGML_STATUS_SUCCESS) {
        log_message(kLogError, "parakeet run: ggml_backend_sched_graph_compute failed (%d)", static_cast<int>(cst));
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    s.encode_us = now_us() - t0;
    // decode sets this only on success, so clearing it keeps a failed decode from showing an
    // earlier run's time.
    s.decode_us = 0;
    if (dump_enabled()) dump_encoder_stages(g, t_valid >= 0);

    // The encoder output on the host, frame after frame.
    s.enc_out = g.output;
    const int d = static_cast<int>(g.output->ne[0]), t_out = static_cast<int>(g.output->ne[1]);
    if (d < 1 || t_out < 1) {
        log_message(kLogError, "parakeet run: encoder output has degenerate shape [%d, %d]", d, t_out);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    // ne[0] is the fastest dimension, so frame i starts at float i * d. The valid frames are
    // therefore simply the first t_valid * d floats.
    s.enc_out_host.resize(static_cast<size_t>(d) * static_cast<size_t>(t_out));
    ggml_backend_tensor_get(g.output, s.enc_out_host.data(), 0, s.enc_out_host.size() * sizeof(float));

    // Decode; with length masking, only the frames that cover the audio.
    const char * name = hp.has_prompt ? "dec.enc_out_prompted" : nullptr;
    // All frames are decoded here. With a prompt, the output before prompting is dumped under
    // "dec.enc_out", since decode dumps its own input under the prompted name.
    if (t_valid < 0) {
        if (dump_enabled() && g.prompted) dump_tensor("dec.enc_out", g.final, "decoder.enc_out");
        return decode(s, m, params, s.enc_out_host.data(), t_out, d, -1, name);
    }
    if (dump_enabled()) {
        const int64_t shape[2] = {t_valid, d};
        dump_host_f32("enc.final", s.enc_out_host.data(), int64_t{t_valid} * d, shape, 2, "encoder.final");
    }
    // Passing a smaller count is all it takes to cut the padding: with 130 output frames of which
    // 125 are valid, the decoder sees 125, while enc_out_host still holds 130.
    return decode(s, m, params, s.enc_out_host.data(), t_valid, d, -1, name);
}

// Reads host memory only, so the frames must have been copied from the back end first. When a head
// fails, its status is returned with no result assembled and decode_us untouched.
sornak_status decode(ParakeetSession & s, const ParakeetModel & m, const sornak_run_params * params,
                     const float * enc_out, int t, int d, int utterance, const char * dump_name) {
    if (dump_enabled()) {
        std::string name = dump_name ? dump_name : "dec.enc_out";
        if (utterance >= 0) name += ".b" + std::to_string(utterance);
        const int64_t shape[2] = {t, d};
        dump_host_f32(name.c_str(), enc_out, int64_t{t} * d, shape, 2,
                      dump_name ? "decoder.enc_out_prompted" : "decoder.enc_out");
    }
    s.decoded.clear();
    const int64_t t0 = now_us();
    sornak_status st = SORNAK_STATUS_OK;
    switch (m.decoder.head_kind) {
        case fastconformer::kHeadTdt:
            st = decode_tdt(m.decoder, enc_out, t, d, s.run_threads(), s.decoded);
            break;
        case fastconformer::kHeadRnnt:
            st = decode_rnnt(m.decoder, enc_out, t, d, s.run_threads(), s.decoded);
            break;
        case fastconformer::kHeadCtc:
            st = decode_ctc(m.decoder, enc_out, t, d, s.run_threads(), s.decoded);
            break;
        default:
            break;
    }
    if (st != SORNAK_STATUS_OK) return st;
    // Taken before assembly, so the time covers the head's decoding only.
    s.decode_us = now_us() - t0;
    assemble_result(s, m, params);
    return SORNAK_STATUS_OK;
}

void assemble_result(ParakeetSession & s, const ParakeetModel & m, const sornak_run_params * params) {
    const fastconformer::EncoderHparams & hp = m.hparams;
    // One encoder frame spans subsampling_factor * hop_length samples: 8 * 160 at 16000 Hz is 80
    // ms.
    assemble_tokens(s, m.vocab, s.decoded, encoder_frame_ms(hp.subsampling_factor, hp.hop_length, hp.sample_rate),
                    m.caps.timestamps, params);
}

// Call it after the compute and before the scheduler is reset, since it reads the values the
// tensors hold.
void dump_encoder_stages(const fastconformer::EncoderGraph & g, bool have_valid_length) {
    dump_tensor("enc.pre_encode.out", g.pre_encode_out, "encoder.pre_encode");
    dump_tensor("enc.block.0.ff1", g.block0_ff1, "encoder.block0.ff1");
    dump_tensor("enc.block.0.attn", g.block0_attn, "encoder.block0.attn");
    dump_tensor("enc.block.0.conv", g.block0_conv, "encoder.block0.conv");
    dump_tensor("enc.block.0.ff2", g.block0_ff2, "encoder.block0.ff2");
    dump_tensor("enc.block.0.out", g.block0_out, "encoder.block0.out");
    // Large enough for any index: "enc.block.", 20 digits, ".out" and the terminator take 35
    // bytes.
    char name[64];
    if (g.mid_out) {
        std::snprintf(name, sizeof(name), "enc.block.%d.out", g.mid_index);
        dump_tensor(name, g.mid_out, "encoder.block.mid.out");
    }
    if (g.last_out) {
        std::snprintf(name, sizeof(name), "enc.block.%d.out", g.last_index);
        dump_tensor(name, g.last_out, "encoder.block.last.out");
    }
    // The names follow the pattern used above, so a block that is also the middle or last tap is
    // dumped again under the same name with another stage label.
    if (dump_bisect_enabled())
        for (size_t i = 0; i < g.block_outputs.size(); ++i) {
            std::snprintf(name, sizeof(name), "enc.block.%zu.out", i);
            dump_tensor(name, g.block_outputs[i], "encoder.block.bisect");
        }
    for (const auto & [n, t] : g.subblock_dumps) dump_tensor(n.c_str(), t, "encoder.block.subblock");
    if (!have_valid_length) dump_tensor("enc.final", g.final, "encoder.final");
    if (g.prompted) dump_tensor("enc.prompted", g.prompted, "encoder.prompted");
}

int encoder_kv_cast(int32_t kv_type) {
    if (kv_type == SORNAK_KV_F32) return 0;
    if (kv_type == SORNAK_KV_F16) return 1;
    // Any value other than F32 and F16 ends here, so an unknown kv_type is not rejected.
    return 43;
}

void reset_stream_decoder(ParakeetSession & s, const ParakeetModel & m) {
    // The state is sized from the model's predictor, so this must run with the same model that
    // will decode the stream.
    s.stream_state.reset(m.hparams.predictor_layers, m.hparams.predictor_hidden);
    s.stream_last_token = -1;
    s.stream_frame_offset = 0;
    s.stream_decoder_ready = 1;
}

}  // namespace sornak::parakeet
