// The moss encoder pass: fixed-length chunks of zero-padded samples through the front end and the
// encoder graph, the frames of real samples kept in whole audio embeddings, then the adaptor.
#include <ggml-backend.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "arch/moss/graphs.h"
#include "arch/moss/run.h"
#include "backend/teardown.h"
#include "backend/graph_compute.h"
#include "core/clock.h"
#include "core/log.h"
#include "debug/dump.h"

namespace sornak::moss {
namespace {

constexpr size_t kGraphContextMib = 16;
constexpr int kSiteEncoder = 121, kSiteAdaptor = 122;

// The encoder and adaptor graphs share one scheduler, so the previous graph's allocation is
// dropped first. Results of that graph must have been copied out by then, and inputs of the new
// one can be set only afterwards.
bool allocate(MossSession & s, ggml_cgraph * graph, int site) {
    ggml_backend_sched_reset(s.run_sched);
    return sched_alloc_graph_reported(s.run_sched, graph, "moss", site, -1);
}

// Adds the elapsed time to *us, and only on success, so one counter can collect every chunk and
// the adaptor.
sornak_status compute(MossSession & s, ggml_cgraph * graph, const char * failure, int64_t * us) {
    const int64_t t0 = now_us();
    if (compute_graph(s.run_sched, graph, s.run_threads()) != GGML_STATUS_SUCCESS) {
        log_message(kLogError, "%s", failure);
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    *us += now_us() - t0;
    return SORNAK_STATUS_OK;
}

void dump_encoder(const EncoderGraph & g, const HParams & hp) {
    dump_tensor("enc.pos_add.out", g.pos_add, "enc.pos_add");
    dump_tensor("enc.block.0.out", g.block0_out, "enc.block.0");
    // Must match the name that build_encoder_graph formats for the last block: with 24 layers,
    // "enc.block.23.out".
    const std::string last = "enc.block." + std::to_string(hp.enc_n_layers - 1) + ".out";
    dump_tensor(last.c_str(), g.last_out, "enc.block.last");
    dump_tensor("enc.ln_post.out", g.output, "enc.ln_post");
}

// One chunk of `real` samples at `pcm`: its first keep frames (D values each) onto *frames.
sornak_status encode_chunk(MossSession & s, const MossModel & m, const float * pcm, int64_t real, bool dump,
                           std::vector<float> * frames, EncodeTimes * times) {
    const HParams & hp = m.hparams;
    const int64_t length = chunk_samples(hp);
    // Counted from the real samples, not the padded length, so padding yields no audio tokens. A
    // chunk too short for one token fails here, and encode then gives up the whole run.
    const int32_t tokens = audio_token_count(hp, real);
    if (tokens <= 0) {
        log_message(kLogError, "moss encode: degenerate token_len for chunk (real_len=%d)", static_cast<int>(real));
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    // Zero-filled to the full chunk length, so the front end gets the same number of samples for
    // every chunk. With a length of 480000 and 100000 real samples, the last 380000 stay zero.
    std::vector<float> chunk(static_cast<size_t>(length), 0.0f);
    std::copy_n(pcm, static_cast<size_t>(real), chunk.begin());
    int n_mels = 0, n_frames = 0;
    const int64_t t0 = now_us();
    int st = SORNAK_STATUS_OK;
    // Exceptions become status codes here so that none leaves the encoder pass from the front end.
    // bad_alloc has to be caught first because std::exception is its base class.
    try {
        st = m.frontend->compute(chunk.data(), chunk.size(), s.mel, n_mels, n_frames, s.run_threads(), 0);
    } catch (const std::bad_alloc &) {
        st = SORNAK_STATUS_OUT_OF_MEMORY;
    } catch (const std::exception &) {
        st = SORNAK_STATUS_BACKEND_ERROR;
    }
    if (st != SORNAK_STATUS_OK) {
        log_message(kLogError, "moss encode: mel compute failed (%s)", sornak_status_string(st));
        return static_cast<sornak_status>(st);
    }
    times->features_us += now_us() - t0;
    if (dump) {
        const int64_t shape[2] = {n_mels, n_frames};
        dump_host_f32("enc.mel.in", s.mel.data(), int64_t{n_mels} * n_frames, shape, 2, "frontend.mel.norm");
    }
    sornak_status rs = reset_compute_context(s, kGraphContextMib);
    if (rs != SORNAK_STATUS_OK) return rs;
    const EncoderGraph g = build_encoder_graph(s.run_ctx, m.weights, hp, n_frames, s.flash_encoder);
    if (!g.graph || !g.output) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, g.graph, kSiteEncoder)) return SORNAK_STATUS_OUT_OF_MEMORY;
    // The context holds no tensor data, so the input is written only after allocation. The byte
    // count comes from the tensor, [n_frames, num_mel_bins] floats, and so relies on the front end
    // producing num_mel_bins bands.
    ggml_backend_tensor_set(g.mel_in, s.mel.data(), 0, ggml_nbytes(g.mel_in));
    if ((rs = compute(s, g.graph, "moss encode: encoder graph compute failed", &times->encoder_us)) != SORNAK_STATUS_OK)
        return rs;
    if (dump) dump_encoder(g, hp);
    // With 100 tokens and a merge size of 4, keep is 400 frames. The bound matters because the
    // read below takes that many columns from the output.
    const int64_t keep = int64_t{tokens} * hp.audio_merge_size, available = g.output->ne[1];
    if (keep > available) {
        log_message(kLogError, "moss encode: keep_cols=%d > T_whisper=%d", static_cast<int>(keep),
                    static_cast<int>(available));
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    // The output is [D, T] with each frame's D values contiguous, so the first keep frames are one
    // prefix of its memory and the frames of padding are simply not read. They are appended on the
    // host because the next graph reuses the scheduler.
    const size_t d = static_cast<size_t>(hp.enc_d_model), at = frames->size();
    frames->resize(at + static_cast<size_t>(keep) * d);
    ggml_backend_tensor_get(g.output, frames->data() + at, 0, static_cast<size_t>(keep) * d * sizeof(float));
    return SORNAK_STATUS_OK;
}

}  // namespace

// Encodes chunk by chunk, gathers the kept frames in order and runs the adaptor once over all of
// them. *embeds and *t_enc are written only after both stages succeed; *times is added to along
// the way, even if a later step fails.
sornak_status encode(MossSession & s, const MossModel & m, const float * pcm, int n_samples, bool dumps,
                     std::vector<float> * embeds, int32_t * t_enc, EncodeTimes * times) {
    const HParams & hp = m.hparams;
    const int64_t length = chunk_samples(hp);
    sornak_status st = SORNAK_STATUS_OK;
    // Each chunk is padded to the file's chunk length: one far longer than the encoder's positions
    // can only fail, and could make that buffer gigabytes.
    const int64_t positions = length / std::max(hp.hop_length, 1) / 2;
    // A length of 480000 with a hop of 160 gives 1500 positions. The factor of 2 makes this a
    // coarse bound on memory; the exact limit is checked by build_encoder_graph once the frame
    // count is known.
    if (positions > 2 * int64_t{hp.max_source_positions}) {
        log_message(kLogError, "moss encode: a chunk of %lld samples needs %lld encoder positions or more, far past %d",
                    static_cast<long long>(length), static_cast<long long>(positions), hp.max_source_positions);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    // Created on first need and kept in the session, so later runs skip this step.
    if (!s.run_sched && (st = ensure_scheduler(s, m)) != SORNAK_STATUS_OK) return st;
    std::vector<float> frames;
    // For 1000000 samples and a length of 480000, chunks start at 0, 480000 and 960000, and the
    // last has 40000 real samples.
    for (int64_t at = 0; at < n_samples; at += length) {
        const int64_t real = std::min<int64_t>(n_samples - at, length);
        // Only the first chunk is dumped, since every chunk uses the same tensor names.
        const bool dump = dumps && at == 0 && dump_enabled();
        if ((st = encode_chunk(s, m, pcm + at, real, dump, &frames, times)) != SORNAK_STATUS_OK) return st;
    }
    // Each chunk adds a whole multiple of audio_merge_size frames, so the sum is one too. Empty
    // input runs no chunk and ends here with kept = 0. The max avoids a division by zero.
    const int64_t kept = static_cast<int64_t>(frames.size()) / std::max(hp.enc_d_model, 1);
    if (kept < 1 || kept % hp.audio_merge_size != 0) {
        log_message(kLogError, "moss encode: bad T_trim_total=%d", static_cast<int>(kept));
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    // The encoder graph's tensors are finished with at this point: everything the adaptor needs is
    // already in `frames`.
    if ((st = reset_compute_context(s, kGraphContextMib)) != SORNAK_STATUS_OK) return st;
    const AdaptorGraph g = build_adaptor_graph(s.run_ctx, m.weights, hp, static_cast<int32_t>(kept));
    if (!g.graph || !g.output) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, g.graph, kSiteAdaptor)) return SORNAK_STATUS_OUT_OF_MEMORY;
    ggml_backend_tensor_set(g.input, frames.data(), 0, ggml_nbytes(g.input));
    if ((st = compute(s, g.graph, "moss encode: adaptor graph compute failed", &times->encoder_us)) != SORNAK_STATUS_OK)
        return st;
    if (dumps && dump_enabled()) {
        dump_tensor("enc.merge.out", g.merged, "enc.merge");
        dump_tensor("enc.adaptor.out", g.output, "enc.adaptor");
    }
    // One embedding after another, n_tokens in all, replacing whatever the vector held.
    embeds->resize(static_cast<size_t>(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, embeds->data(), 0, ggml_nbytes(g.output));
    *t_enc = g.n_tokens;
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::moss
