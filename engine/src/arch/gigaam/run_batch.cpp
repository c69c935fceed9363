// The gigaam batched run: every utterance's features in parallel, then one zero-padded, masked
// encoder pass for the whole batch and host decoding per utterance; or, when an utterance is
// missing, too short or too long for one pass, every utterance through the single run.
#include <ggml-backend.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "arch/gigaam/encoder_graph.h"
#include "arch/gigaam/model.h"
#include "arch/gigaam/run.h"
#include "backend/graph_compute.h"
#include "backend/threads.h"
#include "core/clock.h"
#include "core/log.h"
#include "debug/dump.h"
#include "decode/batch_inputs.h"
#include "decode/batch_loops.h"

namespace sornak::gigaam {
namespace {

// Entry i of mel and frames belongs to utterance i. An utterance whose features could not be
// computed keeps a frame count of 0. The longest count becomes the time length that the whole
// batch is padded to.
struct BatchFeatures {
    std::vector<std::vector<float>> mel;
    std::vector<int> frames;
    int longest = 0;
    int64_t frontend_us = 0;
};

// Turns feature frame counts into the valid lengths at one stage of the encoder. The count
// function picks the stage, and the cap is the length of that stage's tensor, so no length can
// point past the end of the mask it is written to.
std::vector<int> lengths_of(const std::vector<int> & frames, int cap, int64_t (*count)(int64_t, int32_t),
                            int32_t kernel) {
    std::vector<int> out;
    for (int f : frames) out.push_back(static_cast<int>(std::min<int64_t>(count(f, kernel), cap)));
    return out;
}

// Expects every utterance to yield at least one encoder frame and the longest to fit one pass;
// run_batch checks both before calling.
sornak_status run_batch_encode(GigaamSession & s, const GigaamModel & m, const BatchFeatures & f, int n) {
    const GigaamHparams & hp = m.hparams;
    pack_feature_batch(&s.mel, f.mel, f.frames, hp.num_mels, f.longest);
    // The handle points into the run context, which the next call resets, so it is dropped first.
    // It is set again only after a successful compute, so an early return leaves it null.
    s.enc_out = nullptr;
    if (!s.reset_run_context(kEncoderContextBytes)) {
        log_message(kLogError, "gigaam: compute context allocation failed — out of memory.");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    // Masks are needed only when the lengths differ: frames {400, 400} run unmasked, {400, 320}
    // masked with the second utterance padded by 80.
    const bool masked = std::any_of(f.frames.begin(), f.frames.end(), [&](int x) { return x < f.longest; });
    const GigaamEncoderGraph g =
        build_encoder_graph(s.run_ctx, m.weights, hp, f.longest, m.backend_name.c_str(), n, masked);
    if (!g.mel_in || !g.output || !g.graph) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    // The graph's inputs have no backend memory until this call has prepared the scheduler, so
    // every upload comes after it.
    if (const sornak_status st = prepare_sched(s, m, g.graph); st != SORNAK_STATUS_OK) return st;
    ggml_backend_tensor_set(g.mel_in, s.mel.data(), 0, ggml_nbytes(g.mel_in));
    if (!g.encoded || g.encoded->ne[0] <= 0 || g.encoded->ne[1] <= 0) {
        log_message(kLogError, "gigaam: rnnt.encoded missing");
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    const int d = static_cast<int>(g.encoded->ne[0]), t_enc = static_cast<int>(g.encoded->ne[1]);

    // Each utterance's valid frames at every stage; padding is masked after both subsampling
    // convolutions, in attention and in the convolution modules.
    std::vector<int> lengths(static_cast<size_t>(n), t_enc);
    // Without masking the lengths all stay at t_enc, and the mask tensors are neither read nor
    // written here.
    if (masked) {
        lengths = lengths_of(f.frames, t_enc, encoder_frame_count, hp.subs_kernel_size);
        upload_key_mask(g.attn_pad_mask, lengths, t_enc, n);
        upload_valid_mask(g.conv_pad_mask, lengths, t_enc, n);
        // The output of the first subsampling convolution has a longer time axis than t_enc, so
        // this mask needs its own lengths and its own cap.
        const int t1 = static_cast<int>(g.stage_mask_1->ne[0]);
        upload_valid_mask(g.stage_mask_1, lengths_of(f.frames, t1, subsampled_once, hp.subs_kernel_size), t1, n);
        upload_valid_mask(g.stage_mask_2, lengths, t_enc, n);
    }
    std::vector<int32_t> positions(static_cast<size_t>(t_enc));
    std::iota(positions.begin(), positions.end(), 0);
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));

    // The measured time covers the compute call alone, not the uploads before it or the readback
    // after it.
    const int64_t start_us = now_us();
    if (compute_graph(s.run_sched, g.graph, s.run_threads()) != GGML_STATUS_SUCCESS) {
        log_message(kLogError, "gigaam run_batch: graph_compute failed");
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    const int64_t encode_us = now_us() - start_us;
    s.encode_us = encode_us;
    s.enc_host.resize(static_cast<size_t>(n) * static_cast<size_t>(t_enc) * static_cast<size_t>(d));
    ggml_backend_tensor_get(g.encoded, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
    s.enc_out = g.encoded;

    // Counted in floats, since enc_host holds n blocks of t_enc rows of d values. With t_enc = 100
    // and d = 768 the stride is 76800, and utterance 2 starts at float 153600. Each decode gets
    // its utterance's valid length, so the padded rows at the end of a block are not decoded.
    const size_t stride = static_cast<size_t>(t_enc) * static_cast<size_t>(d);
    return batch_encoded_loop(
        &s, n, s.enc_host.data(), stride, encode_us, f.frontend_us,
        [&](int i, const float * slice) { return decode(s, m, slice, lengths[static_cast<size_t>(i)], d, i); });
}

}  // namespace

sornak_status run_batch(sornak_session * base, const float * const * pcm, const int * n_samples, int n,
                        const sornak_run_params * params) {
    auto * s = dynamic_cast<GigaamSession *>(base);
    if (!s || !pcm || !n_samples || n <= 0) return SORNAK_STATUS_INVALID_ARGUMENT;
    const auto * m = dynamic_cast<const GigaamModel *>(s->model);
    if (!m || m->backends.backends.empty()) return SORNAK_STATUS_INVALID_ARGUMENT;
    dump_init();

    // The threads are shared between utterances first, then within each one. With 8 threads, 3
    // utterances get 3 workers of 2 threads each, while 20 utterances get 8 workers of 1.
    const int threads = s->run_threads();
    const int workers = std::max(std::min(threads, n), 1);
    const int per_job = std::max(threads / workers, 1);
    BatchFeatures f;
    // Both vectors get their full size before the workers start. Each job then writes only its own
    // slot, so no lock is needed and no reallocation can move a slot during a write.
    f.mel.resize(static_cast<size_t>(n));
    f.frames.assign(static_cast<size_t>(n), 0);
    const int64_t start_us = now_us();
    // An utterance that is missing, shorter than one window or too short for one encoder frame
    // sends the batch down the serial path, whose single run refuses it.
    const bool all_encodable = parallel_for(n, workers, [&](int i) {
        if (!pcm[i] || n_samples[i] <= 0) return false;
        int frames = 0;
        if (compute_mel(m->mel_bank, pcm[i], n_samples[i], &f.mel[static_cast<size_t>(i)], &frames, per_job) != 0)
            return false;
        f.frames[static_cast<size_t>(i)] = frames;
        return frames >= 1 && encoder_frame_count(frames, m->hparams.subs_kernel_size) >= 1;
    });
    f.frontend_us = now_us() - start_us;
    // The range is not empty because n > 0 was checked above.
    f.longest = *std::max_element(f.frames.begin(), f.frames.end());

    // The window plan is looked at only when every utterance is encodable, so the longest count is
    // then at least 1. For example, 2500 feature frames give 2499 / 4 + 1 = 625, exactly
    // kMaxPassFrames, while 2501 give 626. One such long utterance sends the whole batch down the
    // serial path.
    if (!all_encodable || !plan_windows(planned_frames(f.longest)).empty()) {
        return batch_serial_loop(s, pcm, n_samples, n,
                                 [&](const float * samples, int count) { return run(s, samples, count, params); });
    }
    return run_batch_encode(*s, *m, f, n);
}

}  // namespace sornak::gigaam
