/*
 * Cuts audio into overlapping STFT windows and runs them through one backend graph that ends in
 * the LSTM's gate inputs. Framing fills the session's STFT input, which encoding then uploads, so
 * frame_block must come before encode_block for each block. The graph is kept between blocks of
 * the same width, while a block may hold fewer real frames than that width. The context tail
 * carries over from block to block, so audio has to arrive in order.
 */
#include "arch/silero_vad/encoder.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cstdio>

#include "backend/graph_compute.h"
#include "backend/teardown.h"
#include "backend/threads.h"
#include "core/log.h"
#include "debug/dump.h"
#include "graph/helpers.h"

namespace sornak::silero_vad {
namespace {

constexpr size_t kGraphNodes = 64;
constexpr int kAllocSite = 0;

// The frame's T0 spectra, bins 0 … B−1 of each, onto the accumulator.
void append_spectra(const Hparams & hp, const std::vector<float> & mag, int d, std::vector<float> * out) {
    const size_t p = static_cast<size_t>(hp.padded_bins), b = static_cast<size_t>(hp.freq_bins);
    // Columns are P apart but only B values are taken from each, which drops the zero bins added
    // to the basis.
    for (size_t col = 0; col < static_cast<size_t>(d) * static_cast<size_t>(hp.stft_frames); ++col)
        out->insert(out->end(), mag.begin() + static_cast<ptrdiff_t>(col * p),
                    mag.begin() + static_cast<ptrdiff_t>(col * p + b));
}

void append_columns(const ggml_tensor * t, int d, std::vector<float> * out) {
    // Frames are columns and the real ones come first, so reading d columns leaves out the padding
    // frames of a wider graph.
    const size_t old = out->size(), n = static_cast<size_t>(t->ne[0]) * static_cast<size_t>(d);
    out->resize(old + n);
    ggml_backend_tensor_get(t, out->data() + old, 0, n * sizeof(float));
}

void append_dumps(const Model & m, Session & s, int d) {
    std::vector<float> mag(static_cast<size_t>(ggml_nelements(s.graph.stft_mag)));
    ggml_backend_tensor_get(s.graph.stft_mag, mag.data(), 0, ggml_nbytes(s.graph.stft_mag));
    append_spectra(m.hparams, mag, d, &s.dump_stft);
    for (int k = 0; k < kEncoderLayers; ++k) append_columns(s.graph.enc_out[k], d, &s.dump_enc[k]);
}

}  // namespace

BlockGraph build_block_graph(ggml_context * ctx, const Model & m, int width) {
    const Hparams & hp = m.hparams;
    const Weights & w = m.weights;
    const int64_t p = hp.padded_bins, columns = int64_t{hp.stft_frames} * width;
    BlockGraph g;
    g.windows = new_input(ctx, GGML_TYPE_F32, "fe.windows", hp.n_fft, columns);
    ggml_tensor * spectra = ggml_mul_mat(ctx, w.padded_basis, g.windows);  // [2P, T0·w]
    // Both views keep the full column stride of the product and differ only in offset: rows 0 …
    // P−1 are the real parts, P … 2P−1 the imaginary ones.
    ggml_tensor * re = ggml_view_2d(ctx, spectra, p, columns, spectra->nb[1], 0);
    ggml_tensor * im = ggml_view_2d(ctx, spectra, p, columns, spectra->nb[1], static_cast<size_t>(p) * sizeof(float));
    g.stft_mag =
        name_tensor(ggml_sqrt(ctx, ggml_add(ctx, ggml_mul(ctx, re, re), ggml_mul(ctx, im, im))), "fe.stft_mag");
    // Joins the T0 spectra of a frame into one column, the step-major order the dense matrices
    // expect: 4 spectra of 136 bins become 544 values.
    ggml_tensor * x = ggml_reshape_2d(ctx, g.stft_mag, p * hp.stft_frames, width);
    char name[32];
    for (int k = 0; k < kEncoderLayers; ++k) {
        std::snprintf(name, sizeof name, "enc.%d.out", k);
        x = name_tensor(ggml_relu(ctx, linear(ctx, w.dense_conv[k], w.dense_bias[k], x)), name);
        g.enc_out[k] = x;
    }
    // The last layer ends on a single time step, so each column of x is just that layer's channels
    // and serves directly as the LSTM's input.
    g.gates_in = name_tensor(linear(ctx, w.lstm_weight_ih, w.lstm_bias, x), "dec.gates_in");
    // Marked as an output so that the allocator does not reuse its memory before the host reads
    // it.
    ggml_set_output(g.gates_in);
    dump_mark_output(g.stft_mag);
    for (ggml_tensor * t : g.enc_out) dump_mark_output(t);
    g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    // The magnitudes and encoder outputs are all ancestors of the gate inputs, so expanding this
    // one tensor brings them into the graph.
    ggml_build_forward_expand(g.graph, g.gates_in);
    return g;
}

void frame_block(const Model & m, Session & s, const float * pcm, int d) {
    const Hparams & hp = m.hparams;
    const size_t frame = static_cast<size_t>(hp.frame_samples), context = static_cast<size_t>(hp.context_samples),
                 window = static_cast<size_t>(hp.window_samples), fft = static_cast<size_t>(hp.n_fft),
                 hop = static_cast<size_t>(hp.hop_length), frames = static_cast<size_t>(hp.stft_frames);
    float * scratch = s.scratch.data();
    for (size_t i = 0; i < static_cast<size_t>(d); ++i) {
        // For the first frame this is the tail left by the previous block, for later ones the tail
        // written at the end of the loop body.
        std::copy(s.tail.begin(), s.tail.end(), scratch);
        std::copy_n(pcm + i * frame, frame, scratch + context);
        // A mirror about the last sample that does not repeat it.
        for (size_t t = 0; t < static_cast<size_t>(hp.reflect_pad); ++t) scratch[window + t] = scratch[window - 2 - t];
        // With the defaults the scratch holds 64 context, 512 new and 64 mirrored samples. Windows
        // of 256 start at 0, 128, 256 and 384, and the last ends exactly at 640.
        for (size_t j = 0; j < frames; ++j)
            std::copy_n(scratch + j * hop, fft, s.stft_in.data() + (i * frames + j) * fft);
        // Comes after the windows are cut and stops short of the mirrored samples, so only real
        // audio is carried on. As the context is no longer than a frame, it lies wholly within
        // this frame's pcm.
        std::copy_n(scratch + window - context, context, s.tail.begin());
    }
}

sornak_status encode_block(const Model & m, Session & s, int width, int d) {
    if (s.graph_width != width || !s.run_ctx) {
        s.end_run();
        if (!s.reset_run_context(ggml_tensor_overhead() * kGraphNodes + ggml_graph_overhead_custom(kGraphNodes, false)))
            return SORNAK_STATUS_OUT_OF_MEMORY;
        s.graph = build_block_graph(s.run_ctx, m, width);
    }
    if (!s.run_sched && s.ensure_run_scheduler(m.backends.backends, kGraphNodes, kName) != SORNAK_STATUS_OK) {
        log_message(kLogError, "%s: scheduler allocation failed", kName);
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    // A kept graph is allocated afresh for each block, so the scheduler's earlier assignments are
    // cleared first. The input can be written only after the allocation has given it memory.
    ggml_backend_sched_reset(s.run_sched);
    if (!sched_alloc_graph_reported(s.run_sched, s.graph.graph, kName, kAllocSite, width)) {
        log_message(kLogError, "%s: graph allocation failed (%d frames)", kName, width);
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    s.graph_width = width;
    // Uploads the windows of all `width` frames, not just d, so the STFT input must hold width ·
    // T0 · n_fft values with the unused frames zeroed.
    ggml_backend_tensor_set(s.graph.windows, s.stft_in.data(), 0, ggml_nbytes(s.graph.windows));
    const ggml_status st = compute_graph(s.run_sched, s.graph.graph, s.run_threads());
    if (st != GGML_STATUS_SUCCESS) {
        log_message(kLogError, "%s: graph compute failed (%d)", kName, static_cast<int>(st));
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    const size_t gates = 4 * static_cast<size_t>(m.hparams.lstm_hidden);
    // Needs d ≤ width; the columns past d belong to padding frames and stay unread.
    ggml_backend_tensor_get(s.graph.gates_in, s.gates_in.data(), 0, static_cast<size_t>(d) * gates * sizeof(float));
    if (dump_enabled()) append_dumps(m, s, d);
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::silero_vad
