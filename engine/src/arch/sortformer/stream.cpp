/*
 * Drives the streaming diarizer: chunk_windows cuts the mel frames into windows, and
 * stream_forward takes each through pre-encoding and then through the encoder layers and head, as
 * two separate ggml graphs. StreamState carries the data between the steps in plain float vectors,
 * because the ggml context is rebuilt for each window and its tensors go with it. The order within
 * a window is fixed: pre-encode, concatenate, infer, then cache_update, which expects
 * probabilities in the order of that concatenation.
 */
#include "arch/sortformer/stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "arch/sortformer/transformer.h"
#include "backend/graph_compute.h"
#include "backend/teardown.h"
#include "core/log.h"
#include "core/switches.h"
#include "fastconformer/attention_inputs.h"
#include "fastconformer/encoder_graph.h"
#include "graph/conformer.h"
#include "graph/helpers.h"

namespace sornak::sortformer {
namespace {

// Holds tensor and graph metadata only, for both graphs of a window: the context is created with
// no_alloc, and tensor data lives in the scheduler's buffers.
constexpr size_t kChunkContextBytes = size_t{32} << 20;
constexpr size_t kGraphNodes = 8192;
constexpr int kPreEncodeSite = 1;
constexpr int kInferSite = 2;

size_t at(int64_t i) { return static_cast<size_t>(i); }

// Runs one graph with inputs taken from host vectors. A vector must hold at least as many bytes as
// its tensor, since the tensor's size decides how much is read. The reset gives up the previous
// graph's allocation, so earlier results have to be copied out before the next call.
sornak_status compute(ggml_backend_sched_t sched, ggml_cgraph * graph, int32_t n_threads, int site, int64_t extent,
                      const std::vector<std::pair<ggml_tensor *, const std::vector<float> *>> & inputs,
                      const char * failure) {
    ggml_backend_sched_reset(sched);
    if (!sched_alloc_graph_reported(sched, graph, "sortformer", site, extent)) return SORNAK_STATUS_OUT_OF_MEMORY;
    // Input tensors have no memory until the scheduler has allocated the graph, so they cannot be
    // filled sooner.
    for (const auto & [t, v] : inputs) ggml_backend_tensor_set(t, v->data(), 0, ggml_nbytes(t));
    if (compute_graph(sched, graph, n_threads) != GGML_STATUS_SUCCESS) {
        log_message(kLogError, "%s", failure);
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    return SORNAK_STATUS_OK;
}

ggml_tensor * read_into(ggml_tensor * t, std::vector<float> & out) {
    out.resize(at(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
    return t;
}

// The pre-encoded frames of the state's chunk features into its chunk embeddings.
sornak_status pre_encode_chunk(StreamState & st, const StreamModel & m, ggml_backend_sched_t sched, int32_t n_threads,
                               const ConvPathFlags & flags, int32_t width, int32_t n_mels) {
    ggml_tensor * mel = new_input(st.chunk_ctx, GGML_TYPE_F32, "chunk.mel.in", width, n_mels, 1, 1);
    ggml_tensor * x = conformer::pre_encode(st.chunk_ctx, m.encoder_weights.pre_encode, mel, flags, "chunk.pre_encode",
                                            "sortformer", nullptr);
    ggml_cgraph * graph = x ? ggml_new_graph_custom(st.chunk_ctx, kGraphNodes, false) : nullptr;
    if (!graph) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    // Keeps the allocator from reusing this tensor's memory, so read_into still finds the values
    // after the run.
    ggml_set_output(x);
    ggml_build_forward_expand(graph, x);
    const sornak_status s = compute(sched, graph, n_threads, kPreEncodeSite, width, {{mel, &st.chunk_features}},
                                    "sortformer streaming: pre_encode compute failed");
    if (s == SORNAK_STATUS_OK) read_into(x, st.chunk_emb);
    return s;
}

// Encoder layers and head over the concatenation (n frames) into the state's inference output.
sornak_status infer(StreamState & st, const StreamModel & m, ggml_backend_sched_t sched, int32_t n_threads,
                    const ConvPathFlags & flags, int32_t n) {
    const fastconformer::EncoderHparams & hp = m.encoder;
    ggml_context * ctx = st.chunk_ctx;
    ggml_tensor * in = new_input(ctx, GGML_TYPE_F32, "stream.concat.in", hp.d_model, n, 1);
    // One row for each possible distance between two of the n frames, from -(n - 1) to n - 1: n =
    // 4 takes 7 rows.
    ggml_tensor * pos = new_input(ctx, GGML_TYPE_F32, "stream.pos_emb.in", hp.d_model, 2 * int64_t{n} - 1);
    ConformerAttnOptions opt;
    opt.d_model = hp.d_model;
    opt.n_heads = hp.n_heads;
    opt.conv_kernel = hp.conv_kernel;
    bool use_flash = true, unused = true;
    apply_flash_env(&use_flash, &unused);
    opt.use_flash = use_flash;
    opt.conv_paths = flags;
    // The concatenated embeddings are unscaled, so the factor is applied inside the graph; storing
    // scaled frames in the cache would multiply them again on every later chunk.
    ggml_tensor * x = ggml_scale(ctx, in, std::sqrt(static_cast<float>(hp.d_model)));
    for (const fastconformer::EncoderBlockWeights & b : m.encoder_weights.blocks) {
        if (!x) break;
        x = conformer::block(ctx, x, pos, b.layer, opt, nullptr);
    }
    ggml_tensor * probs = x ? speaker_probs(ctx, m.head, m.hparams, ggml_reshape_2d(ctx, x, hp.d_model, n)) : nullptr;
    ggml_cgraph * graph = probs ? ggml_new_graph_custom(ctx, kGraphNodes, false) : nullptr;
    if (!graph) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    ggml_set_output(probs);
    ggml_build_forward_expand(graph, probs);
    fastconformer::fill_pos_table(st.pos_table, st.inv_freq, hp.d_model, 2 * n - 1, n - 1);
    const sornak_status s = compute(sched, graph, n_threads, kInferSite, n, {{in, &st.concat}, {pos, &st.pos_table}},
                                    "sortformer streaming: infer compute failed");
    if (s == SORNAK_STATUS_OK) read_into(probs, st.inference);
    return s;
}

// Prepares the state for a new recording but leaves the position tables alone. The silence mean is
// not emptied like the other vectors: it restarts as d_model zeros, matching a count of 0.
void reset(StreamState & st, int32_t d_model) {
    SpeakerCache & c = st.cache;
    c.cache_emb.clear();
    c.cache_probs.clear();
    c.cache_probs_valid = false;
    c.cache_len = 0;
    c.fifo_emb.clear();
    c.fifo_probs.clear();
    c.fifo_len = 0;
    c.silence_emb.assign(at(d_model), 0.0f);
    c.silence_count = 0;
    c.out_probs.clear();
    c.out_frames = 0;
    c.compressions = 0;
}

}  // namespace

StreamState::~StreamState() {
    if (chunk_ctx) ggml_free(chunk_ctx);
}

// In context mode neighbouring windows overlap while their own frames do not. With d = 8,
// chunk_len = 6, lc = 1, rc = 7 and 200 mel frames, the first window is [0, 104) with chunk_end
// 48, and the second is [40, 152) with chunk_end 96.
std::vector<ChunkWindow> chunk_windows(int32_t g, int32_t d, const StreamSettings & s) {
    std::vector<ChunkWindow> out;
    const bool first_chunk_mode = s.first_chunk_frames >= 1;
    // With d and chunk_len at least 1, h moves forward on each pass; a zero in either would keep
    // the loop from ending.
    for (int32_t h = 0; h < g && d >= 1 && s.chunk_len >= 1;) {
        ChunkWindow w;
        if (!first_chunk_mode) {
            const int32_t lc_mel = std::min(h, d * s.lc);
            w.start = h - lc_mel;
            w.chunk_end = std::min(h + d * s.chunk_len, g);
            const int32_t rc_mel = std::min(g - w.chunk_end, d * s.rc);
            w.end = w.chunk_end + rc_mel;
            w.lc_frames = (lc_mel + d / 2) / d;
            // Rounds up because the recording may end inside the right context: with d = 8, 12
            // remaining mel frames count as (12 + 7) / 8 = 2 encoder frames.
            w.rc_frames = (rc_mel + d - 1) / d;
        } else if (out.empty()) {
            // first_chunk_frames and lookback_frames count mel frames, so neither is multiplied by
            // d. This window has no lookback and keeps drop at 0.
            w.end = w.chunk_end = std::min(s.first_chunk_frames, g);
        } else {
            w.chunk_end = std::min(h + d * s.chunk_len, g);
            w.start = std::max(h - s.lookback_frames, 0);
            w.end = w.chunk_end;
            w.drop = s.drop_frames;
        }
        out.push_back(w);
        h = w.chunk_end;
    }
    return out;
}

// A recording of no frames succeeds with empty output. After an abort or a failure midway, the
// cache output still holds the chunks finished before it.
sornak_status stream_forward(StreamState & st, const StreamModel & m, ggml_backend_sched_t sched, int32_t n_threads,
                             const StreamSettings & s, const float * mel, int32_t n_mels, int32_t n_frames,
                             SessionCore * session) {
    const int32_t d = m.hparams.enc_subsampling_factor, dm = m.encoder.d_model, n_spk = m.hparams.max_speakers;
    if (d < 1 || !mel || !sched || s.chunk_len < 1 || n_mels < 1 || n_frames < 0) return SORNAK_STATUS_INVALID_ARGUMENT;
    // Comes before the mode check below, so a failure there leaves an empty cache, while the
    // argument check above leaves earlier results in place.
    reset(st, dm);
    // First-chunk windows carry no context counts. StreamSettings starts lc and rc at 1, so a
    // caller choosing this mode must set both to 0.
    if (s.first_chunk_frames >= 1 && (s.lc != 0 || s.rc != 0)) return SORNAK_STATUS_INVALID_ARGUMENT;
    ConvPathFlags flags = fastconformer::encoder_conv_paths(m.encoder, m.backend_name);
    flags.direct_first_conv = false;

    for (const ChunkWindow & w : chunk_windows(n_frames, d, s)) {
        if (session && session->abort_requested()) return SORNAK_STATUS_ABORTED;
        // The previous window's results were already copied out by read_into. The pointer is
        // replaced at once, by null if ggml_init fails, so the destructor cannot free the old
        // context again.
        if (st.chunk_ctx) ggml_free(st.chunk_ctx);
        st.chunk_ctx = ggml_init({kChunkContextBytes, nullptr, true});
        if (!st.chunk_ctx) return SORNAK_STATUS_OUT_OF_MEMORY;

        const int32_t width = w.end - w.start;
        st.chunk_features.resize(at(int64_t{width} * n_mels));
        // Rows are n_frames apart in the recording but width apart in the window, so each mel row
        // is copied on its own.
        for (int32_t r = 0; r < n_mels; ++r)
            std::memcpy(&st.chunk_features[at(int64_t{r} * width)], mel + int64_t{r} * n_frames + w.start,
                        sizeof(float) * at(width));
        sornak_status status = pre_encode_chunk(st, m, sched, n_threads, flags, width, n_mels);
        if (status != SORNAK_STATUS_OK) return status;
        int32_t f = static_cast<int32_t>(st.chunk_emb.size() / at(dm));
        if (w.drop > 0) {
            // A window with nothing beyond its dropped frames adds neither output nor cache
            // entries.
            if (w.drop >= f) continue;
            st.chunk_emb.erase(st.chunk_emb.begin(), st.chunk_emb.begin() + static_cast<ptrdiff_t>(w.drop) * dm);
            f -= w.drop;
        }
        SpeakerCache & c = st.cache;
        const int32_t n = c.cache_len + c.fifo_len + f;
        st.concat.clear();
        st.concat.insert(st.concat.end(), c.cache_emb.begin(), c.cache_emb.begin() + int64_t{c.cache_len} * dm);
        st.concat.insert(st.concat.end(), c.fifo_emb.begin(), c.fifo_emb.begin() + int64_t{c.fifo_len} * dm);
        st.concat.insert(st.concat.end(), st.chunk_emb.begin(), st.chunk_emb.end());
        if ((status = infer(st, m, sched, n_threads, flags, n)) != SORNAK_STATUS_OK) return status;
        cache_update(c, s, n_spk, dm, st.chunk_emb.data(), f, st.inference.data(), n, w.lc_frames, w.rc_frames);
    }
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::sortformer
