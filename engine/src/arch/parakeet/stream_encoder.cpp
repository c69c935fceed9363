/*
 * Runs a chunked Conformer encoder over successive mel windows and passes each chunk's frames to
 * the RNN-T decoder. init_caches must have allocated the per-layer caches before the first
 * stream_step, which builds or reuses a ggml graph, fills its inputs, computes it, copies the
 * cache outputs back into the caches and then decodes. All of this shares ChunkEncoderState: the
 * caches persist from chunk to chunk, the graph is tied to one chunk geometry, and one scheduler
 * serves both the encoder graph and the smaller graph that precomputes position projections.
 * Because both graphs take turns on that scheduler, results have to be read out before the other
 * graph is allocated.
 */
#include "arch/parakeet/stream_encoder.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "arch/parakeet/utterance.h"
#include "backend/graph_compute.h"
#include "backend/teardown.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/switches.h"
#include "debug/dump.h"
#include "fastconformer/attention_inputs.h"
#include "fastconformer/encoder_inputs.h"
#include "graph/helpers.h"

namespace sornak::parakeet {

namespace {

// The contexts are created with no_alloc, so these sizes cover tensor and graph metadata, not
// tensor data.
constexpr size_t kComputeContext = size_t{16} << 20;
constexpr size_t kPosProjContext = size_t{4} << 20;
constexpr int kGraphNodes = 8192;
constexpr int kPosProjNodes = 512;
constexpr int kStepSite = 1931, kPosProjSite = 1947;

// Frames of convolution context a layer carries.
int conv_cache_frames(const fastconformer::EncoderHparams & hp) {
    // A negative setting falls back to the whole causal history of the kernel: kernel 9 gives 8
    // frames.
    return hp.conv_context_left >= 0 ? hp.conv_context_left : hp.conv_kernel - 1;
}

// Formats with a single placeholder ignore b, since printf discards surplus arguments. Names
// longer than GGML_MAX_NAME − 1 characters are cut by snprintf.
std::string numbered(const char * format, int a, int b = 0) {
    char name[GGML_MAX_NAME];
    std::snprintf(name, sizeof(name), format, a, b);
    return name;
}

// Marking the tensor as an output keeps the scheduler from reusing its memory for later nodes, so
// stream_step can still read it once the graph has run.
ggml_tensor * output_tensor(ggml_context * ctx, const std::string & name, int64_t n0, int64_t n1) {
    ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n0, n1);
    if (!t) return nullptr;
    ggml_set_name(t, name.c_str());
    ggml_set_output(t);
    return t;
}

// Dumps the input or output caches of the dump layers.
void dump_caches(const ChunkEncoderState & c, const std::vector<ggml_tensor *> & channel,
                 const std::vector<ggml_tensor *> & time, const char * lc, const char * lt, const char * kind) {
    const int n = static_cast<int>(channel.size());
    std::vector<int> layers;
    // First, middle and last layer: 24 layers give 0, 12 and 23, while a single layer gives 0 once
    // because repeats are skipped. An empty list yields nothing, as no index passes the range
    // test.
    for (int l : {0, n / 2, n - 1})
        if (l >= 0 && l < n && std::find(layers.begin(), layers.end(), l) == layers.end()) layers.push_back(l);
    std::sort(layers.begin(), layers.end());
    for (int l : layers) {
        dump_tensor(numbered(lc, c.chunk_counter, l).c_str(), channel[static_cast<size_t>(l)], kind);
        if (static_cast<size_t>(l) < time.size())
            dump_tensor(numbered(lt, c.chunk_counter, l).c_str(), time[static_cast<size_t>(l)], kind);
    }
}

// linear_pos of every layer applied to the table once, kept for the chunks of this geometry.
sornak_status fill_pos_proj(ParakeetSession & s, const ParakeetModel & m, int lp) {
    ChunkEncoderState & c = s.chunk_encoder;
    const fastconformer::EncoderHparams & hp = m.hparams;
    const int d = hp.d_model, h = hp.n_heads, n = static_cast<int>(m.weights.blocks.size());
    // The kept graph may point at the old projections, and its allocation is lost when the
    // scheduler is reset below, so it has to go before either changes.
    c.drop_graph();
    c.drop_pos_proj();
    // The table is not computed here: stream_step must have filled pos_table for the same lp, d
    // floats per position.
    if (c.pos_table.size() < static_cast<size_t>(lp) * static_cast<size_t>(d)) {
        log_message(kLogError, "parakeet stream: pos_proj cache fill without pos_buf (%zu < %d*%d)", c.pos_table.size(),
                    lp, d);
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    c.pos_ctx = ggml_init({static_cast<size_t>(n + 1) * ggml_tensor_overhead(), nullptr, true});
    if (!c.pos_ctx) return SORNAK_STATUS_OUT_OF_MEMORY;
    for (int l = 0; l < n; ++l) {
        ggml_tensor * t = ggml_new_tensor_3d(c.pos_ctx, GGML_TYPE_F32, d / h, lp, h);
        ggml_set_name(t, numbered("stream.pos_proj.%d", l).c_str());
        c.pos_proj.push_back(t);
    }
    // The projections get a buffer of their own, outside the scheduler, so they survive its resets
    // and later chunks can read them as plain inputs.
    c.pos_buffer = ggml_backend_alloc_ctx_tensors(c.pos_ctx, m.backends.backends.front());
    if (!c.pos_buffer) {
        c.drop_pos_proj();
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }

    ggml_context * ctx = ggml_init({kPosProjContext, nullptr, true});
    if (!ctx) {
        c.drop_pos_proj();
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kPosProjNodes, false);
    ggml_tensor * table = fastconformer::new_encoder_input(ctx, GGML_TYPE_F32, "pos_proj.pos_emb.in", d, lp);
    for (int l = 0; l < n; ++l) {
        ggml_tensor * proj = linear(ctx, m.weights.blocks[static_cast<size_t>(l)].layer.linear_pos_w, nullptr, table);
        // Splits d into heads and swaps the head and position axes to match the destination. With
        // d = 512 and h = 8 the projection goes from 512 × lp through 64 × 8 × lp to 64 × lp × 8.
        proj = ggml_permute(ctx, ggml_reshape_3d(ctx, proj, d / h, h, lp), 0, 2, 1, 3);
        // The copy node writes straight into the persistent tensor, so nothing has to be read back
        // to the host.
        ggml_build_forward_expand(graph, ggml_cpy(ctx, proj, c.pos_proj[static_cast<size_t>(l)]));
    }
    sornak_status st = SORNAK_STATUS_OK;
    ggml_backend_sched_reset(c.sched);
    if (!sched_alloc_graph_reported(c.sched, graph, "parakeet", kPosProjSite, lp)) {
        st = SORNAK_STATUS_OUT_OF_MEMORY;
    } else {
        ggml_backend_tensor_set(table, c.pos_table.data(), 0, ggml_nbytes(table));
        if (compute_graph(c.sched, graph, s.run_threads()) != GGML_STATUS_SUCCESS) st = SORNAK_STATUS_BACKEND_ERROR;
    }
    // Lets go of this graph's allocation before its context is freed, so the scheduler does not
    // keep assignments for tensors that no longer exist.
    ggml_backend_sched_reset(c.sched);
    ggml_free(ctx);
    if (st != SORNAK_STATUS_OK) {
        c.drop_pos_proj();
        return st;
    }
    // Set last, because a matching length is what tells the graph builder that the projections can
    // be used. On each failure path it stays at the −1 left by drop_pos_proj.
    c.pos_proj_len = lp;
    return SORNAK_STATUS_OK;
}

}  // namespace

// Returns at once when the present scheduler is large enough. Otherwise it replaces the scheduler
// but leaves compute_ctx and the graph tensors alone, so stream_step can call it between building
// a graph and allocating it.
bool ensure_stream_sched(ParakeetSession & s, const ParakeetModel & m, int nodes) {
    ChunkEncoderState & c = s.chunk_encoder;
    if (c.sched && c.sched_nodes >= nodes) return true;
    if (!s.compute_backends.ensure(m.backends.backends, "parakeet stream")) return false;
    // A kept graph was allocated on the scheduler that goes.
    c.graph_valid = false;
    sched_free_contained(c.sched);
    std::vector<ggml_backend_t> & backends = s.compute_backends.list();
    // Never smaller than kGraphNodes, so a small first request does not force a rebuild when the
    // encoder graph comes along.
    c.sched_nodes = std::max(nodes, kGraphNodes);
    c.sched =
        ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), c.sched_nodes, false, true);
    return c.sched != nullptr;
}

// Graph and projections go first, then the scheduler, and the cache buffer goes before the context
// that describes its tensors.
ChunkEncoderState::~ChunkEncoderState() {
    drop_graph();
    drop_pos_proj();
    sched_free_contained(sched);
    buffer_free_contained(cache_buffer);
    if (cache_ctx) ggml_free(cache_ctx);
}

// Clears the graph and its cache list before freeing the context, since both hold pointers to
// tensors living in it. The persistent caches and the scheduler are untouched, and calling it with
// no graph does no harm.
void ChunkEncoderState::drop_graph() {
    graph_valid = false;
    graph = fastconformer::EncoderGraph{};
    graph_io = StreamCacheIo{};
    if (compute_ctx) ggml_free(compute_ctx);
    compute_ctx = nullptr;
}

// Caches, projections and kept graph change hands together because the graph's nodes point into
// the other two. Swapping just some of them would leave a graph reading another stream's tensors,
// so a new member of this kind belongs in the list too.
void ChunkEncoderState::swap_stream(ChunkEncoderState & o) {
    using std::swap;
    swap(caches_ready, o.caches_ready);
    swap(cache_ctx, o.cache_ctx);
    swap(cache_buffer, o.cache_buffer);
    swap(last_channel, o.last_channel);
    swap(last_time, o.last_time);
    swap(last_k, o.last_k);
    swap(last_v, o.last_v);
    swap(cached_frames, o.cached_frames);
    swap(chunk_counter, o.chunk_counter);
    swap(pos_ctx, o.pos_ctx);
    swap(pos_buffer, o.pos_buffer);
    swap(pos_proj, o.pos_proj);
    swap(pos_proj_len, o.pos_proj_len);
    swap(compute_ctx, o.compute_ctx);
    swap(graph, o.graph);
    swap(graph_io, o.graph_io);
    swap(graph_key, o.graph_key);
    swap(graph_valid, o.graph_valid);
}

// A length of −1 can never equal a real table length, which is at least 1, so the next graph is
// built with the position table as an input.
void ChunkEncoderState::drop_pos_proj() {
    buffer_free_contained(pos_buffer);
    pos_buffer = nullptr;
    if (pos_ctx) ggml_free(pos_ctx);
    pos_ctx = nullptr;
    pos_proj.clear();
    pos_proj_len = -1;
}

// Fills t rows of t_cache + t columns with 0 where a query may look and −∞ elsewhere; a negative
// right blocks everything. Frames are grouped into chunks of q = right + 1, counted from the start
// of the cache, and a query sees its own chunk and left / q chunks before it. With t = 2, t_cache
// = 4, cached = 2, left = 4 and right = 1, both rows are in group 2 and see columns 2 to 5: the
// lookback would reach column 0, but the first two cache slots are still empty.
void stream_chunk_mask(std::vector<float> & mask, int t, int t_cache, int cached, int left, int right) {
    mask.assign(static_cast<size_t>(t) * static_cast<size_t>(t_cache + t), -INFINITY);
    if (right < 0) return;
    const int q = right + 1, lc = left / q;
    for (int row = 0; row < t; ++row) {
        const int i = (t_cache + row) / q;
        // Valid cache entries sit at the right end of the cache, so its first t_cache − cached
        // columns stay blocked until enough chunks have passed.
        const int lo = std::max({t_cache - cached, std::max(0, i - lc) * q, 0}),
                  hi = std::min((i + 1) * q, t_cache + t);
        float * r = &mask[static_cast<size_t>(row) * static_cast<size_t>(t_cache + t)];
        for (int k = lo; k < hi; ++k) r[k] = 0.0f;
    }
}

// Lays out the graph for one chunk without computing anything. The caller supplies the input
// caches in io and gets the matching output tensors back in it, one per layer. On an error the
// returned graph member is unset, which is what the caller has to test.
fastconformer::EncoderGraph build_stream_encoder_graph(ggml_context * ctx,
                                                       const fastconformer::EncoderWeights & weights,
                                                       const fastconformer::EncoderHparams & hp, int window_frames,
                                                       int drop_frames, StreamCacheIo & io, int cache_type,
                                                       const char * backend_name, bool speaker_masks) {
    fastconformer::EncoderGraph g;
    const int n = static_cast<int>(weights.blocks.size());
    if (!ctx || window_frames <= 0) {
        log_message(kLogError, "parakeet streaming encoder: invalid arg (ctx=%p, n_mel_chunk_frames=%d)",
                    static_cast<void *>(ctx), window_frames);
        return g;
    }
    if (hp.subsampling_factor != 8) {
        log_message(kLogError, "parakeet streaming encoder: unsupported subsampling_factor=%d (only 8 implemented)",
                    hp.subsampling_factor);
        return g;
    }
    if (hp.att_context_style != fastconformer::kAttChunkedLimited) {
        log_message(kLogError, "parakeet streaming encoder: requires att_context_style=ChunkedLimited");
        return g;
    }
    if (io.channel_in.size() != static_cast<size_t>(n) || io.time_in.size() != static_cast<size_t>(n)) {
        log_message(kLogError,
                    "parakeet streaming encoder: cache_io.in vectors must be sized to n_layers=%d (got channel=%zu, "
                    "time=%zu)",
                    n, io.channel_in.size(), io.time_in.size());
        return g;
    }
    const int64_t d = hp.d_model;
    const ConvPathFlags flags = fastconformer::encoder_conv_paths(hp, backend_name);
    bool use_flash = true, unused = true;
    apply_flash_env(&use_flash, &unused);

    g.mel_in = fastconformer::new_encoder_input(ctx, GGML_TYPE_F32, "stream.mel.in", window_frames, hp.num_mels);
    ggml_tensor * x = conformer::pre_encode(ctx, weights.pre_encode, g.mel_in, flags, "stream.enc.pre_encode",
                                            "parakeet stream", nullptr, 0);
    if (!x) return g;
    g.pre_encode_out = x;
    // Scales the features by √d, for example by 32 when d = 1024.
    if (hp.xscaling) x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(d)));
    if (drop_frames > 0) {
        // At least one frame must remain after the cut, otherwise the view below would be empty or
        // have a negative size.
        if (drop_frames >= x->ne[1]) {
            log_message(kLogError, "parakeet streaming encoder: drop_extra=%d >= T_pre_enc=%lld", drop_frames,
                        static_cast<long long>(x->ne[1]));
            return g;
        }
        x = ggml_cont(ctx, ggml_view_2d(ctx, x, d, x->ne[1] - drop_frames, x->nb[1], drop_frames * x->nb[1]));
    }
    // From here on t counts the encoder frames left after subsampling and the cut, and the mask,
    // position and prompt shapes all follow from it.
    const int64_t t = x->ne[1];
    if (hp.has_spk_kernel) {
        if (speaker_masks) {
            g.spk_mask_in = fastconformer::new_encoder_input(ctx, GGML_TYPE_F32, "stream.spk_mask.in", 1, t);
            // Only a background kernel reads the background mask: unread, it would get no buffer.
            if (hp.add_bg_spk_kernel)
                g.bg_mask_in = fastconformer::new_encoder_input(ctx, GGML_TYPE_F32, "stream.bg_mask.in", 1, t);
        }
        x = fastconformer::inject_speaker_kernels(ctx, x, weights.spk_kernels, g.spk_mask_in, g.bg_mask_in);
    }

    const int64_t t_cache = io.channel_in.front()->ne[1];
    // Per-layer K/V caches spare the blocks from projecting cached frames again. Dumping switches
    // to the channel caches, which are the ones dump_caches is given. A step advances one kind or
    // the other, not both.
    const bool kv_caches =
        !dump_enabled() && io.k_in.size() == static_cast<size_t>(n) && io.v_in.size() == static_cast<size_t>(n);
    // One entry per relative offset between t queries and t_cache + t keys. With t = 14 and
    // t_cache = 70 the offsets run from 83 to −13, which is 97 = 70 + 28 − 1.
    const int64_t lp = t_cache + 2 * t - 1;
    const bool memoised = io.pos_proj_len == lp && io.pos_proj.size() == static_cast<size_t>(n);
    if (!memoised) g.pos_emb_in = fastconformer::new_encoder_input(ctx, GGML_TYPE_F32, "stream.pos_emb.in", d, lp);
    // stream_step recovers t and t_cache from this tensor's shape, so the order of its dimensions
    // matters beyond attention itself.
    g.chunk_mask_in =
        fastconformer::new_encoder_input(ctx, GGML_TYPE_F32, "stream.attn.chunked_mask.in", t_cache + t, t, 1, 1);
    // Created before the blocks because they receive it as cache_graph. The cache outputs do not
    // lead to the encoder output, so the expansions at the end of this function would not reach
    // them.
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kGraphNodes, false);

    ConformerAttnOptions opt;
    opt.d_model = hp.d_model;
    opt.n_heads = hp.n_heads;
    opt.conv_kernel = hp.conv_kernel;
    opt.kv_cast = cache_type == SORNAK_KV_F32 ? 0 : cache_type == SORNAK_KV_F16 ? 1 : 43;
    opt.use_flash = use_flash;
    opt.conv_paths = flags;
    opt.att_context_left = hp.att_context_left;
    opt.att_context_right = hp.att_context_right;
    opt.full_chunk_mask = 1;
    opt.attn_mask = g.chunk_mask_in;
    opt.conv_context_left = hp.conv_context_left;
    opt.conv_context_right = hp.conv_context_right;
    opt.conv_layer_norm = hp.conv_norm_type == fastconformer::kConvLayerNorm;
    opt.cache_graph = graph;
    const int64_t k1 = io.time_in.front()->ne[0];
    // Cleared because the lists are indexed by layer afterwards; leftover entries would shift
    // every layer's output.
    io.channel_out.clear();
    io.time_out.clear();
    io.k_out.clear();
    io.v_out.clear();
    for (int l = 0; l < n; ++l) {
        const size_t i = static_cast<size_t>(l);
        // The new convolution cache goes to a separate tensor instead of over its input, so a
        // failed compute leaves the stream's cache as it was.
        ggml_tensor * time_out = output_tensor(ctx, numbered("stream.cache_tm_out.%d", l), k1, d);
        io.time_out.push_back(time_out);
        opt.conv_cache = io.time_in[i];
        opt.conv_cache_out = time_out;
        opt.attn_cache = io.channel_in[i];
        // opt is reused for all layers, so the pointers are reset before one of the two cache
        // kinds is filled in.
        opt.k_cache = opt.v_cache = opt.k_cache_out = opt.v_cache_out = opt.attn_cache_out = nullptr;
        if (kv_caches) {
            io.k_out.push_back(output_tensor(ctx, numbered("stream.cache_k_out.%d", l), d, t_cache));
            io.v_out.push_back(output_tensor(ctx, numbered("stream.cache_v_out.%d", l), d, t_cache));
            opt.k_cache = io.k_in[i];
            opt.v_cache = io.v_in[i];
            opt.k_cache_out = io.k_out.back();
            opt.v_cache_out = io.v_out.back();
        } else {
            io.channel_out.push_back(output_tensor(ctx, numbered("stream.cache_ch_out.%d", l), d, t_cache));
            opt.attn_cache_out = io.channel_out.back();
        }
        // With memoised projections the block gets its own layer's tensor here and a null position
        // table below.
        opt.pos_proj = memoised ? io.pos_proj[i] : nullptr;
        x = conformer::block(ctx, x, g.pos_emb_in, weights.blocks[i].layer, opt, nullptr);
        if (!x) return g;
    }
    g.final = name_tensor(x, "enc.final");
    ggml_tensor * out = g.final;
    if (hp.has_prompt) {
        g.prompt_in = fastconformer::new_encoder_input(ctx, GGML_TYPE_F32, "prompt.one_hot.in", hp.num_prompts, t);
        if (!g.prompt_in) {
            log_message(kLogError, "parakeet streaming encoder: failed to allocate prompt.one_hot.in tensor");
            return g;
        }
        g.prompted = fastconformer::apply_prompt(ctx, weights, g.final, g.prompt_in);
        out = g.prompted;
        // With a prompt the final encoder tensor is an intermediate result; the output mark keeps
        // its memory from being reused before it can be read.
        ggml_set_output(g.final);
        ggml_build_forward_expand(graph, g.final);
    }
    g.output = out;
    ggml_set_output(out);
    ggml_build_forward_expand(graph, out);
    // Assigned last, so a set graph pointer means that every layer was built.
    g.graph = graph;
    return g;
}

// Allocates the per-layer caches once per stream; later calls return immediately. Each failure
// after the context exists frees it and empties the lists, so another call starts clean instead of
// appending to dangling pointers.
sornak_status init_caches(ParakeetSession & s, const ParakeetModel & m) {
    ChunkEncoderState & c = s.chunk_encoder;
    if (c.caches_ready) return SORNAK_STATUS_OK;
    const fastconformer::EncoderHparams & hp = m.hparams;
    // The cache length comes from the model's own left context. The stream's left and right act
    // through the mask instead, so changing them does not resize the caches.
    const int n = static_cast<int>(m.weights.blocks.size()), d = hp.d_model, tc = hp.att_context_left;
    const int k1 = conv_cache_frames(hp);
    if (n < 1 || d < 1 || tc < 1 || k1 < 1) {
        log_message(kLogError,
                    "parakeet stream init_caches: degenerate sizes (n_layer=%d, d_model=%d, T_cache=%d, k-1=%d)", n, d,
                    tc, k1);
        return SORNAK_STATUS_INVALID_ARGUMENT;
    }
    // Room for the metadata of four tensors per layer plus eight spare: 24 layers need 96 and get
    // 104.
    c.cache_ctx = ggml_init({static_cast<size_t>(4 * n + 8) * ggml_tensor_overhead(), nullptr, true});
    if (!c.cache_ctx) {
        log_message(kLogError, "parakeet stream init_caches: ggml_init failed");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    const auto make = [&](std::vector<ggml_tensor *> & list, const char * format, int l, int64_t n0, int64_t n1) {
        ggml_tensor * t = ggml_new_tensor_2d(c.cache_ctx, GGML_TYPE_F32, n0, n1);
        if (!t) return false;
        ggml_set_name(t, numbered(format, l).c_str());
        list.push_back(t);
        return true;
    };
    for (int l = 0; l < n; ++l) {
        const bool made = make(c.last_channel, "stream.cache.last_channel.%d", l, d, tc) &&
                          make(c.last_time, "stream.cache.last_time.%d", l, k1, d) &&
                          make(c.last_k, "stream.cache.last_k.%d", l, d, tc) &&
                          make(c.last_v, "stream.cache.last_v.%d", l, d, tc);
        if (!made) {
            ggml_free(c.cache_ctx);
            c.cache_ctx = nullptr;
            c.last_channel.clear();
            c.last_time.clear();
            c.last_k.clear();
            c.last_v.clear();
            return SORNAK_STATUS_OUT_OF_MEMORY;
        }
    }
    c.cache_buffer = ggml_backend_alloc_ctx_tensors(c.cache_ctx, m.backends.backends.front());
    if (!c.cache_buffer) {
        log_message(kLogError, "parakeet stream init_caches: backend buffer alloc failed");
        ggml_free(c.cache_ctx);
        c.cache_ctx = nullptr;
        c.last_channel.clear();
        c.last_time.clear();
        c.last_k.clear();
        c.last_v.clear();
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    // Zero valid frames makes stream_chunk_mask block every cache column, so the first chunk
    // attends to its own frames alone.
    c.cached_frames = 0;
    s.stream_progress.mel_consumed = 0;
    c.caches_ready = true;
    return SORNAK_STATUS_OK;
}

// Encodes and decodes one window of window_frames mel frames. drop_frames is the number of encoder
// frames cut from the front after subsampling, and new_frames is how far the stream's mel position
// advances. The caches move on only after a successful compute, so errors up to that point leave
// them unchanged.
sornak_status stream_step(ParakeetSession & s, const ParakeetModel & m, const float * mel, int window_frames,
                          int drop_frames, int new_frames, const float * speaker_mask, const float * background_mask,
                          int mask_length) {
    ChunkEncoderState & c = s.chunk_encoder;
    StreamState & p = s.stream_progress;
    const fastconformer::EncoderHparams & hp = m.hparams;
    const bool dumping = dump_enabled();
    // The speaker masks count only as a pair; if either is null, the graph is built without mask
    // inputs.
    const bool masks = speaker_mask && background_mask;

    // While dumping: the chunk's features and the caches it starts from.
    if (dumping) {
        const int64_t shape[2] = {hp.num_mels, window_frames};
        dump_host_f32(numbered("stream.chunk.%d.mel_in", c.chunk_counter).c_str(), mel,
                      int64_t{hp.num_mels} * window_frames, shape, 2, "streaming.mel_in");
        dump_caches(c, c.last_channel, c.last_time, "stream.chunk.%d.cache_lc_in_%d", "stream.chunk.%d.cache_lt_in_%d",
                    "streaming.cache_in");
    }

    // The graph: the one kept for this geometry, or a new one.
    const int cache_type = s.kv_type == SORNAK_KV_F32 || s.kv_type == SORNAK_KV_F16 ? s.kv_type : 0;
    // Everything that alters the graph's shape or wiring belongs in this key. The projection
    // length is part of it because a graph with memoised projections has different inputs from one
    // without.
    const StreamGraphKey key{window_frames, drop_frames, c.pos_proj_len, cache_type, masks};
    if (dumping || !c.graph_valid || !c.compute_ctx || !c.sched || !(c.graph_key == key)) {
        c.drop_graph();
        c.compute_ctx = ggml_init({kComputeContext, nullptr, true});
        if (!c.compute_ctx) {
            log_message(kLogError, "parakeet stream: ggml_init compute_ctx failed");
            return SORNAK_STATUS_OUT_OF_MEMORY;
        }
        // The input lists point at the persistent cache tensors, and the builder fills the four
        // empty output lists. The structure is kept with the graph because the cache copies below
        // need those outputs on reused graphs as well.
        c.graph_io =
            StreamCacheIo{c.last_channel, c.last_time, c.last_k, c.last_v, {}, {}, {}, {}, c.pos_proj, c.pos_proj_len};
        c.graph = build_stream_encoder_graph(c.compute_ctx, m.weights, hp, window_frames, drop_frames, c.graph_io,
                                             cache_type, m.backend_name.c_str(), masks);
        if (!c.graph.graph || !c.graph.final) return SORNAK_STATUS_GGUF_LOAD_ERROR;
        if (!ensure_stream_sched(s, m, kGraphNodes)) {
            log_message(kLogError, "parakeet stream: sched_new failed");
            return SORNAK_STATUS_BACKEND_ERROR;
        }
        // Releases whatever the scheduler held before, be it an older encoder graph or the
        // projection graph, so the new one can be allocated.
        ggml_backend_sched_reset(c.sched);
        if (!sched_alloc_graph_reported(c.sched, c.graph.graph, "parakeet", kStepSite, window_frames)) {
            log_message(kLogError, "parakeet stream: alloc_graph failed");
            return SORNAK_STATUS_OUT_OF_MEMORY;
        }
        // Only a graph with memoised projections is kept. The first chunk of a geometry runs with
        // the table as input and fills the projections, the second builds the graph that uses
        // them, and from the third on that graph is reused. If the fill fails, each chunk builds
        // its graph anew.
        if (!dumping && !c.graph.pos_emb_in) {
            c.graph_key = key;
            c.graph_valid = true;
        }
    }
    const fastconformer::EncoderGraph & g = c.graph;

    // Inputs: features, speaker masks, position table, chunk mask and language prompt.
    const int t = static_cast<int>(g.chunk_mask_in->ne[1]);
    const int t_cache = static_cast<int>(g.chunk_mask_in->ne[0]) - t;
    ggml_backend_tensor_set(g.mel_in, mel, 0, ggml_nbytes(g.mel_in));
    if (masks && g.spk_mask_in) {
        // Frames without a given mask value count as speaker 1 and background 0. With t = 14 and
        // mask_length = 12 the last two frames take these defaults; a negative length counts as 0.
        std::vector<float> spk(static_cast<size_t>(t), 1.0f), bg(static_cast<size_t>(t), 0.0f);
        const int given = std::min(t, std::max(mask_length, 0));
        std::copy_n(speaker_mask, given, spk.begin());
        std::copy_n(background_mask, given, bg.begin());
        ggml_backend_tensor_set(g.spk_mask_in, spk.data(), 0, ggml_nbytes(g.spk_mask_in));
        if (g.bg_mask_in) ggml_backend_tensor_set(g.bg_mask_in, bg.data(), 0, ggml_nbytes(g.bg_mask_in));
    }
    if (g.pos_emb_in) {
        // The starting offset t + t_cache − 1 is the distance from the newest frame to the oldest
        // cache slot. pos_table stays filled afterwards because fill_pos_proj reads it at the end
        // of this step.
        fastconformer::fill_pos_table(c.pos_table, c.inv_freq, hp.d_model, static_cast<int>(g.pos_emb_in->ne[1]),
                                      t + t_cache - 1);
        ggml_backend_tensor_set(g.pos_emb_in, c.pos_table.data(), 0, ggml_nbytes(g.pos_emb_in));
    }
    // Rebuilt for every chunk even when the graph is reused, since cached_frames grows while the
    // geometry stays the same.
    stream_chunk_mask(c.mask, t, t_cache, c.cached_frames, p.left, p.right);
    ggml_backend_tensor_set(g.chunk_mask_in, c.mask.data(), 0, ggml_nbytes(g.chunk_mask_in));
    if (g.prompt_in) {
        const char * language = p.params.language;
        const int id = fastconformer::prompt_index(hp, language);
        // An unknown language ends the step before anything is computed, so caches and counters
        // have not moved.
        if (id < 0) {
            log_message(kLogError, "parakeet stream: language %s%s%s not in prompt dictionary", language ? "\"" : "",
                        language ? language : "<null>", language ? "\"" : "");
            return SORNAK_STATUS_UNSUPPORTED_LANGUAGE;
        }
        std::vector<float> onehot;
        if (!fastconformer::build_prompt_onehot(onehot, hp.num_prompts, t, 1, {id})) {
            log_message(kLogError, "parakeet stream: prompt_id %d out of range [0, %d)", id, hp.num_prompts);
            return SORNAK_STATUS_GGUF_LOAD_ERROR;
        }
        ggml_backend_tensor_set(g.prompt_in, onehot.data(), 0, ggml_nbytes(g.prompt_in));
    }

    // Compute; a failed graph is not kept.
    const ggml_status cst = compute_graph(c.sched, g.graph, s.run_threads());
    if (cst != GGML_STATUS_SUCCESS) {
        // g refers to c.graph, which this call empties, so g must not be read after it.
        c.drop_graph();
        log_message(kLogError, "parakeet stream: graph_compute failed (%d)", static_cast<int>(cst));
        return SORNAK_STATUS_BACKEND_ERROR;
    }

    // The chunk's frames on the host.
    const int d_out = static_cast<int>(g.output->ne[0]);
    // ggml keeps dimension 0 contiguous, so the host copy is t rows of d_out floats, the layout
    // handed to the decoder.
    c.enc_out.resize(static_cast<size_t>(d_out) * static_cast<size_t>(t));
    ggml_backend_tensor_get(g.output, c.enc_out.data(), 0, c.enc_out.size() * sizeof(float));
    if (dumping) {
        // A chunk of one frame is dumped as a one-dimensional array of d_out values by skipping
        // the first entry.
        const int64_t shape[2] = {t, d_out};
        dump_host_f32(numbered("stream.chunk.%d.enc_out", c.chunk_counter).c_str(), c.enc_out.data(),
                      static_cast<int64_t>(c.enc_out.size()), t == 1 ? shape + 1 : shape, t == 1 ? 1 : 2,
                      "streaming.enc_out");
    }

    // The caches move on by the chunk.
    const StreamCacheIo & io = c.graph_io;
    const bool kv = !io.k_out.empty();
    const size_t n = c.last_time.size();
    for (size_t l = 0; l < n; ++l) {
        ggml_tensor * time_out = l < io.time_out.size() ? io.time_out[l] : nullptr;
        ggml_tensor * k_out = kv ? io.k_out[l] : nullptr;
        ggml_tensor * v_out = kv ? io.v_out[l] : nullptr;
        ggml_tensor * ch_out = !kv && l < io.channel_out.size() ? io.channel_out[l] : nullptr;
        // A tensor without data was never given memory by the scheduler, so there would be nothing
        // to copy into the cache.
        const bool have = time_out && time_out->data && (kv ? k_out->data && v_out->data : ch_out && ch_out->data);
        if (!have) {
            log_message(kLogError,
                        "parakeet stream: cache_out unallocated at layer %d (att_context_right=%d) — builder bug",
                        static_cast<int>(l), p.right);
            return SORNAK_STATUS_BACKEND_ERROR;
        }
        // Contents are copied rather than pointers exchanged: a kept graph is wired to these exact
        // cache tensors and must find the new values there on the next chunk.
        if (kv) {
            ggml_backend_tensor_copy(k_out, c.last_k[l]);
            ggml_backend_tensor_copy(v_out, c.last_v[l]);
        } else {
            ggml_backend_tensor_copy(ch_out, c.last_channel[l]);
        }
        ggml_backend_tensor_copy(time_out, c.last_time[l]);
    }
    if (dumping)
        dump_caches(c, kv ? io.k_out : io.channel_out, io.time_out, "stream.chunk.%d.cache_lc_out_%d",
                    "stream.chunk.%d.cache_lt_out_%d", "streaming.cache_out");
    // Grows by t until the cache is full: with t_cache = 70 and t = 14 it goes 14, 28, 42, 56, 70
    // and then stays at 70.
    c.cached_frames = std::min(c.cached_frames + t, t_cache);

    // Position projections for the next chunks of this geometry; a failure only costs speed.
    const int lp = t_cache + 2 * t - 1;
    // Has to wait until the encoder output and the caches have been copied, because fill_pos_proj
    // resets the scheduler that owns their memory. It also drops the graph, leaving g and io
    // empty, so the code below relies on the local copies t, t_cache and d_out.
    if (g.pos_emb_in && c.pos_proj_len != lp) {
        const sornak_status st = fill_pos_proj(s, m, lp);
        if (st != SORNAK_STATUS_OK)
            log_message(kLogWarning,
                        "parakeet stream: pos_proj cache fill failed (%s) — continuing without memoization",
                        sornak_status_string(st));
    }

    // The chunk's frames through the transducer, carrying its state on from the previous chunk.
    if (dumping) {
        const float cached = static_cast<float>(c.cached_frames);
        const int64_t one = 1;
        dump_host_f32(numbered("stream.chunk.%d.channel_len", c.chunk_counter).c_str(), &cached, 1, &one, 1,
                      "streaming.channel_len");
    }
    // Raised after the last dump of the step, so all dump names of a chunk carry the same number.
    c.chunk_counter += 1;
    const int64_t t0 = now_us();
    // The predictor state and last token carry over from the previous chunk, and
    // stream_frame_offset is the number of encoder frames decoded before this one.
    const sornak_status st = decode_rnnt_stream(m.decoder, c.enc_out.data(), t, d_out, s.stream_state,
                                                s.stream_last_token, s.stream_frame_offset, s.run_threads(), p.decoded);
    s.decode_us += now_us() - t0;
    // By now the caches and chunk_counter have moved on, while the frame offset and mel_consumed
    // advance only if decoding succeeds.
    if (st != SORNAK_STATUS_OK) return st;
    s.stream_frame_offset += t;
    // Advances by new_frames, not window_frames, so mel frames that a window repeats from earlier
    // are not counted twice.
    p.mel_consumed += new_frames;
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::parakeet
