/*
 * Describes the encoder as a ggml graph and estimates what building and running it costs.
 * build_encoder_graph checks its arguments, then threads one tensor x through the pre-encode, the
 * optional keep gather and speaker kernels, the conformer blocks and the optional prompt layers.
 * The frame count is read from x after the gather, and attention_geometry turns it into the
 * positional table and mask shapes that the blocks' options repeat. The two byte estimates reuse
 * the builder's helpers, so a change to chunking or geometry reaches them too. No tensor data is
 * written here.
 */
#include "fastconformer/encoder_graph.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/switches.h"
#include "debug/dump.h"
#include "graph/convolution.h"
#include "graph/helpers.h"

namespace sornak::fastconformer {

namespace {

// Tensor descriptions a build makes, with room to spare: beside the inputs and the prompt and
// speaker heads, each conformer block and each time chunk of the pre-encode (measured at most
// about half of these; see encoder_context_bytes).
constexpr int64_t kFixedTensors = 512;
constexpr int64_t kTensorsPerBlock = 400;
constexpr int64_t kTensorsPerChunk = 120;

bool dump_block_listed(int block) {
    for (int b : dump_block_list())
        if (b == block) return true;
    return false;
}

// w3 · ReLU(w0 · x + b0) + b3.
ggml_tensor * relu_ff(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w0, ggml_tensor * b0, ggml_tensor * w3,
                      ggml_tensor * b3) {
    return linear(ctx, w3, b3, ggml_relu(ctx, linear(ctx, w0, b0, x)));
}

// Matches a substring, so a longer device name that contains the word also counts; a null name is
// not Metal.
bool backend_is_metal(const char * name) { return name && (std::strstr(name, "Metal") || std::strstr(name, "metal")); }

}  // namespace

ConvPathFlags encoder_conv_paths(const EncoderHparams & hp, const char * backend_name) {
    ConvPathFlags f;
    f.direct_pointwise = use_direct_pointwise(backend_name);
    f.direct_first_conv = true;
    f.direct_depthwise = env_switch("SORNAK_CONV_DIRECT_DW", "SORNAK_CONV_NO_DIRECT_DW", true);
    // The same two switches govern both depthwise paths. Only the default differs: with neither
    // set, Metal leaves the direct path off in the pre-encode but on in the blocks.
    f.direct_depthwise_pre_encode =
        env_switch("SORNAK_CONV_DIRECT_DW", "SORNAK_CONV_NO_DIRECT_DW", !backend_is_metal(backend_name));
    f.causal_subsampling = hp.att_context_style == kAttChunkedLimited;
    f.kestrel_masking = hp.length_masking && !hp.transformers_masking;
    // A null name leaves this false.
    f.cpu_primary = backend_name && std::strcmp(backend_name, "CPU") == 0;
    return f;
}

ggml_tensor * new_encoder_input(ggml_context * ctx, ggml_type type, const char * name, int64_t n0, int64_t n1,
                                int64_t n2, int64_t n3) {
    ggml_tensor * t = ggml_new_tensor_4d(ctx, type, n0, n1, n2, n3);
    if (!t) return nullptr;
    ggml_set_name(t, name);
    // The input flag makes ggml's allocator give the tensor its own storage at the start of the
    // graph, so that it can be filled before the compute.
    ggml_set_input(t);
    return t;
}

ggml_tensor * apply_prompt(ggml_context * ctx, const EncoderWeights & weights, ggml_tensor * final,
                           ggml_tensor * prompt_in) {
    // Joins along the feature axis: (D, T, B) and (num_prompts, T, B) become (D + num_prompts, T,
    // B), so prompt_w0 must take that width.
    ggml_tensor * y = ggml_concat(ctx, final, prompt_in, 0);
    y = relu_ff(ctx, y, weights.prompt_w0, weights.prompt_b0, weights.prompt_w2, weights.prompt_b2);
    return name_tensor(y, "enc.prompted");
}

namespace {

// The attention geometry chosen from the style, the context and the frame count.
struct Geometry {
    // Windowed attention cuts the utterance into chunks of u query frames. Each chunk scores w
    // keys, of which the first window_left lie before it.
    int32_t u = 0, window_left = 0, w = 0;
    // At most one of the four flags is set. With none set, attention spans the whole utterance
    // without a chunk mask, on a table of 2t - 1 rows.
    bool windowed = false;
    bool full_chunk_mask = false;
    bool full_attention = false;
    bool limited_table = false;
    int64_t table_rows = 0;
};

// Picks the query chunk for a total context of c frames. From 64 up to 1024 frames the chunk stays
// between an eighth and a quarter of the context: 256 gives 64, and so does 511.
int32_t window_chunk_for(int64_t c) {
    if (c < 128) return 16;
    if (c < 256) return 32;
    if (c < 512) return 64;
    if (c < 1024) return 128;
    return 256;
}

// Chooses one attention layout for t encoder frames, then derives the table size from it. The
// builder and encoder_floor_bytes both call this, so the estimate follows the layout the graph
// would use.
Geometry attention_geometry(const EncoderHparams & hp, int64_t t, bool buffered) {
    Geometry g;
    // Contexts come from the file, up to 2^31 - 1 frames: their sums are taken in 64 bits, and a
    // window is kept only when it is shorter than the utterance.
    const int64_t left = hp.att_context_left, right = hp.att_context_right;
    const auto window = [&](int64_t u, int64_t window_left, int64_t w, bool windowed) {
        g.windowed = windowed;
        if (!windowed) return;
        g.u = static_cast<int32_t>(u);
        g.window_left = static_cast<int32_t>(window_left);
        g.w = static_cast<int32_t>(w);
    };
    if (hp.att_context_style == kAttChunkedLimited) {
        if (left >= 0 && right >= 0) {
            // The left context is rounded down to whole chunks. Left 70 and right 13 give u = 14,
            // window_left = 14 * 5 = 70 and w = 84; left 10 and right 3 give u = 4, window_left =
            // 8 and w = 12.
            const int64_t u = right + 1, window_left = u * (left / u), w = window_left + u;
            // Windowing is taken only when twelve windows are shorter than the utterance, so with
            // w = 84 from 1009 frames on. Shorter utterances, and contexts with a negative side,
            // get the t × t chunk mask instead.
            window(u, window_left, w, 12 * w < t);
        }
        g.full_chunk_mask = !g.windowed;
    } else if (hp.att_context_style == kAttChunkedLimitedWithRc && buffered) {
        g.full_chunk_mask = true;
    } else if (left >= 0 && right >= 0 && std::min(left, right) >= t - 1) {
        // Both sides reach t - 1 frames, so even the first and last frames see the whole utterance
        // and no limit has to be applied.
        g.full_attention = true;
    } else if (left >= 0 && right >= 0 && left >= right) {
        // Left and right 128 give c = 256, u = 64 and w = 320, so utterances above 320 frames are
        // windowed. At or below that, the limited table is used over all frames.
        const int64_t u = window_chunk_for(left + right), w = left + right + u;
        window(u, left, w, w < t);
    }
    if (!g.windowed) g.u = g.window_left = g.w = 0;
    g.limited_table = !g.windowed && !g.full_chunk_mask && !g.full_attention && left >= 0 && right >= 0;
    // One row for each relative distance that can occur. u queries against w keys need w + u - 1
    // (320 and 64 give 383), a limited context left + right + 1, and t frames against each other
    // 2t - 1.
    if (g.windowed)
        g.table_rows = int64_t{g.w} + g.u - 1;
    else if (g.limited_table)
        g.table_rows = int64_t{left} + right + 1;
    else
        g.table_rows = 2 * t - 1;
    return g;
}

}  // namespace

void block0_tap(void * graph, const char * stage, ggml_tensor * t) {
    auto * g = static_cast<EncoderGraph *>(graph);
    char name[GGML_MAX_NAME];
    std::snprintf(name, sizeof(name), "enc.block.0.%s", stage);
    struct Slot {
        const char * stage;
        ggml_tensor ** slot;
    };
    const Slot slots[] = {{"after_ff1", &g->block0_ff1},
                          {"after_attn", &g->block0_attn},
                          {"after_conv", &g->block0_conv},
                          {"after_ff2", &g->block0_ff2},
                          {"out", &g->block0_out}};
    // A stage outside the table leaves the tensor unnamed and unmarked. The local name buffer may
    // go out of scope because ggml copies the name into the tensor.
    for (const Slot & s : slots)
        if (std::strcmp(stage, s.stage) == 0) {
            ggml_set_name(t, name);
            *s.slot = t;
            dump_mark_output(t);
        }
}

// Here the context is a BlockDumpContext, not the graph itself, since the stage name alone does
// not tell which block is running.
void block_dump_tap(void * context, const char * stage, ggml_tensor * t) {
    auto * c = static_cast<BlockDumpContext *>(context);
    const char * shorter = nullptr;
    if (std::strcmp(stage, "after_ff1") == 0) shorter = "ff1";
    if (std::strcmp(stage, "after_attn") == 0) shorter = "attn";
    if (std::strcmp(stage, "after_conv") == 0) shorter = "conv";
    if (std::strcmp(stage, "after_ff2") == 0) shorter = "ff2";
    // Other stages, "out" among them, are skipped; whole block outputs are kept in block_outputs
    // by the builder.
    if (!shorter) return;
    char name[GGML_MAX_NAME];
    std::snprintf(name, sizeof(name), "enc.block.%d.%s", c->block, shorter);
    ggml_set_name(t, name);
    dump_mark_output(t);
    c->graph->subblock_dumps.emplace_back(name, t);
}

ggml_tensor * inject_speaker_kernels(ggml_context * ctx, ggml_tensor * x, const std::vector<SpeakerKernel> & kernels,
                                     ggml_tensor * spk_mask, ggml_tensor * bg_mask) {
    // Each kernel adds to x in place of the old value, so a later kernel reads the sum left by the
    // earlier ones and the list order matters.
    for (const SpeakerKernel & k : kernels) {
        if (k.layer != 0) continue;
        if (!spk_mask) {
            x = ggml_add(ctx, x, relu_ff(ctx, x, k.w0, k.b0, k.w3, k.b3));
            // The background mask counts as all zero: its kernel sees only its bias.
            if (k.add_bg) x = ggml_add(ctx, x, linear(ctx, k.bg_w3, k.bg_b3, ggml_relu(ctx, k.bg_b0)));
            continue;
        }
        // The mask (1, T) broadcasts over the D features, zeroing the kernel's input on frames
        // where it is 0. The kernel's biases still act on those frames.
        x = ggml_add(ctx, x, relu_ff(ctx, ggml_mul(ctx, x, spk_mask), k.w0, k.b0, k.w3, k.b3));
        // The background term reads x after the target term was added. With a target mask but no
        // background mask it is left out altogether, bias included.
        if (k.add_bg && bg_mask)
            x = ggml_add(ctx, x, relu_ff(ctx, ggml_mul(ctx, x, bg_mask), k.bg_w0, k.bg_b0, k.bg_w3, k.bg_b3));
    }
    return x;
}

// Each early return happens before g.graph is set, so a null graph is the sign of failure even
// when other handles are already filled.
EncoderGraph build_encoder_graph(ggml_context * ctx, const EncoderWeights & weights, const EncoderHparams & hp,
                                 int n_frames, int kv_cast, const char * backend_name, const BufferedWindow * window,
                                 int batch, uint64_t options) {
    EncoderGraph g;
    if (!ctx || n_frames < 1) {
        log_message(kLogError, "parakeet encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx),
                    n_frames);
        return g;
    }
    if (hp.subsampling_factor != 8) {
        log_message(kLogError, "parakeet encoder: unsupported subsampling_factor=%d (only 8 implemented)",
                    hp.subsampling_factor);
        return g;
    }
    if (hp.num_mels < 1 || hp.num_mels % 8 != 0) {
        log_message(kLogError, "parakeet encoder: n_mels=%d not divisible by subsampling_factor=%d", hp.num_mels,
                    hp.subsampling_factor);
        return g;
    }
    const int64_t b = std::max(batch, 1), d = hp.d_model;
    const ConvPathFlags flags = encoder_conv_paths(hp, backend_name);
    bool use_flash = true, unused = true;
    apply_flash_env(&use_flash, &unused);
    // Applied after the environment, so the option wins over it.
    if (options & kEncoderNoFlash) use_flash = false;
    // Asking for masks is not enough: a single utterance gets them only when the model itself uses
    // length masking.
    const bool masks = (options & 0xff) != 0 && (b > 1 || hp.length_masking);
    // Supervision and the keep count are ignored for batches. Options 0x2800000100 mean
    // supervision (byte 1) with 0x28 = 40 kept frames (the upper 32 bits).
    const bool supervised = b == 1 && ((options >> 8) & 0xff) != 0;
    const int64_t keep_count = b == 1 ? static_cast<int64_t>(options >> 32) : 0;

    g.mel_in = new_encoder_input(ctx, GGML_TYPE_F32, "mel.in", n_frames, hp.num_mels, 1, b);
    if (!g.mel_in) {
        log_message(kLogError, "parakeet encoder: failed to allocate mel_in tensor");
        return g;
    }
    dump_mark_output(g.mel_in);

    // encoder_context_bytes makes this same call to count chunks. If the two drift apart, the
    // context may be too small for the tensors made here.
    const int64_t chunk_frames = conformer::pre_encode_chunk_frames(hp.num_mels, weights.pre_encode.conv0_w->ne[3], b);
    ggml_tensor * x = conformer::pre_encode(ctx, weights.pre_encode, g.mel_in, flags, "enc.pre_encode", "parakeet",
                                            masks ? &g.pre_encode_masks : nullptr, chunk_frames);
    if (!x) return g;
    g.pre_encode_out = x;
    dump_mark_output(x);
    // Scales by the square root of the width, such as 32 for d = 1024. pre_encode_out was stored
    // above and stays unscaled.
    if (hp.xscaling) x = name_tensor(ggml_scale(ctx, x, std::sqrt(static_cast<float>(d))), "enc.pre_encode.xscaled");

    // Keeps the listed frames in the order given, so x then has keep_count frames.
    if (supervised && keep_count > 0) {
        g.keep_in = new_encoder_input(ctx, GGML_TYPE_I32, "mt_keep.in", keep_count);
        x = name_tensor(ggml_get_rows(ctx, x, g.keep_in), "enc.pre_encode.mt_gathered");
    }
    // Must be read after the gather: the masks, the positional table and the prompt input below
    // are all sized from it.
    const int64_t t = x->ne[1];
    if (hp.has_spk_kernel) {
        if (supervised) {
            g.spk_mask_in = new_encoder_input(ctx, GGML_TYPE_F32, "spk_mask.in", 1, t);
            // Only a background kernel reads the background mask: unread, it would get no buffer.
            if (hp.add_bg_spk_kernel) g.bg_mask_in = new_encoder_input(ctx, GGML_TYPE_F32, "bg_mask.in", 1, t);
        }
        x = name_tensor(inject_speaker_kernels(ctx, x, weights.spk_kernels, g.spk_mask_in, g.bg_mask_in),
                        "enc.pre_encode.spk_injected");
    }

    const Geometry geo = attention_geometry(hp, t, window != nullptr);
    g.window_chunk = geo.u;
    g.window_left = geo.window_left;
    g.window_length = geo.w;
    g.full_attention = geo.full_attention;
    g.limited_context_table = geo.limited_table;
    g.pos_emb_in = new_encoder_input(ctx, GGML_TYPE_F32, "pos_emb.in", d, geo.table_rows);
    // One mask per chunk, with the last partial chunk counted whole. For t = 1000 and u = 64 that
    // is (1000 + 63) / 64 = 16 chunks per utterance, so (320, 64, 1, 16 * b) when w = 320.
    if (geo.windowed)
        g.chunk_mask_in = new_encoder_input(ctx, GGML_TYPE_F32, "attn.chunked_mask.in", geo.w, geo.u, 1,
                                            b * ((t + geo.u - 1) / geo.u));
    else if (geo.full_chunk_mask)
        g.chunk_mask_in = new_encoder_input(ctx, GGML_TYPE_F32, "attn.chunked_mask.in", t, t, 1, 1);

    // A buffered step needs this only when its window is not filled with valid frames.
    if (window && window->valid_frames >= 0 && window->valid_frames < t)
        g.conv_pad_mask_in = new_encoder_input(ctx, GGML_TYPE_F32, "conv.pad_mask.in", t, 1, 1, 1);
    if (masks) {
        // A windowed graph has no separate key mask; chunk_mask_in is the only attention mask its
        // blocks receive.
        if (!geo.windowed) g.attn_pad_mask_in = new_encoder_input(ctx, GGML_TYPE_F32, "attn.pad_mask.in", t, 1, 1, b);
        // Takes over the field from the buffered form above. The batch sits in the third dimension
        // here, but in the fourth for the attention mask.
        g.conv_pad_mask_in = new_encoder_input(ctx, GGML_TYPE_F32, "conv.pad_mask.batch.in", t, 1, b, 1);
    }

    ConformerAttnOptions opt;
    opt.d_model = hp.d_model;
    opt.n_heads = hp.n_heads;
    opt.conv_kernel = hp.conv_kernel;
    opt.kv_cast = kv_cast;
    opt.use_flash = use_flash;
    opt.conv_paths = flags;
    // When the context covers every frame the limits are dropped, which agrees with the 2t - 1 row
    // table chosen for that case.
    opt.att_context_left = geo.full_attention ? -1 : hp.att_context_left;
    opt.att_context_right = geo.full_attention ? -1 : hp.att_context_right;
    opt.full_chunk_mask = geo.full_chunk_mask ? 1 : 0;
    opt.window_chunk = geo.u;
    opt.window_left = geo.window_left;
    opt.window_length = geo.w;
    opt.attn_mask = g.chunk_mask_in;
    opt.attn_pad_mask = g.attn_pad_mask_in;
    opt.conv_context_left = hp.conv_context_left;
    opt.conv_context_right = hp.conv_context_right;
    opt.conv_pad_mask = g.conv_pad_mask_in;
    opt.conv_layer_norm = hp.conv_norm_type == kConvLayerNorm;

    const int n_layers = static_cast<int>(weights.blocks.size());
    // 24 blocks give a middle index of 12 and a last index of 23; without blocks both are -1.
    g.mid_index = n_layers > 0 ? n_layers / 2 : -1;
    g.last_index = n_layers - 1;
    const BlockTap tap0{&block0_tap, &g};
    for (int i = 0; i < n_layers; ++i) {
        // This context lives for one iteration only, so the tap must have finished with it when
        // conformer::block returns.
        BlockDumpContext dump_ctx{&g, i};
        const BlockTap dump_tap{&block_dump_tap, &dump_ctx};
        // Block 0 always has its own tap, so the dump list matters only for later blocks.
        const BlockTap * tap = i == 0 ? &tap0 : (dump_block_listed(i) ? &dump_tap : nullptr);
        x = conformer::block(ctx, x, g.pos_emb_in, weights.blocks[static_cast<size_t>(i)].layer, opt, tap);
        if (!x) return g;
        g.block_outputs.push_back(x);
        if (dump_bisect_enabled()) dump_mark_output(x);
    }
    if (n_layers > 0) {
        g.mid_out = g.block_outputs[static_cast<size_t>(g.mid_index)];
        g.last_out = g.block_outputs.back();
        dump_mark_output(g.mid_out);
        dump_mark_output(g.last_out);
    }
    g.final = name_tensor(x, "enc.final");
    dump_mark_output(g.final);

    ggml_tensor * out = g.final;
    if (hp.has_prompt) {
        g.prompt_in = new_encoder_input(ctx, GGML_TYPE_F32, "prompt.one_hot.in", hp.num_prompts, t, b, 1);
        if (!g.prompt_in) {
            log_message(kLogError, "parakeet encoder: failed to allocate prompt.one_hot.in tensor");
            return g;
        }
        g.prompted = apply_prompt(ctx, weights, g.final, g.prompt_in);
        out = g.prompted;
    }
    g.output = out;
    // Marked as an output so that the allocator does not reuse its memory before the caller reads
    // it.
    ggml_set_output(out);
    // With a prompt, the unprompted result is passed as well; without one, out already is g.final.
    ggml_cgraph * graph = new_graph_for(ctx, {out, g.prompted ? g.final : nullptr});
    if (!graph) {
        log_message(kLogError, "parakeet encoder: ggml_new_graph_custom failed");
        return g;
    }
    g.graph = graph;
    return g;
}

// Uses the unbuffered layout and counts only the scores of a single block.
double encoder_floor_bytes(const EncoderHparams & hp, int64_t n_frames) {
    const double t = static_cast<double>(subsampled_count(hp, std::max<int64_t>(n_frames, 1)));
    const Geometry geo = attention_geometry(hp, static_cast<int64_t>(t), false);
    // Keys each query scores: its window, else every frame (the position scores span the table).
    const double keys = geo.windowed ? geo.w : static_cast<double>(std::max<int64_t>(geo.table_rows, 1));
    // Counts w * t for a window, without the padding of the last chunk, so the sum stays a lower
    // bound.
    const double mask = geo.windowed ? geo.w * t : (geo.full_chunk_mask ? t * t : 0.0);
    const double features = static_cast<double>(hp.num_mels) * static_cast<double>(n_frames);
    const double scores = keys * t * std::max(hp.n_heads, 1);
    const double output = t * hp.d_model;
    return sizeof(float) * (features + scores + mask + output);
}

// Counts tensor descriptions, not tensor data. With 24 blocks and one chunk that is 512 + 400 * 24
// + 120 = 10232 descriptions.
size_t encoder_context_bytes(const EncoderWeights & weights, const EncoderHparams & hp, int n_frames, int batch) {
    const int64_t b = std::max(batch, 1);
    int64_t chunks = 1;
    // The chunked-limited style, which also selects causal subsampling, counts as one chunk.
    // Otherwise the subsampled frames are divided by the chunk size, rounded up.
    if (hp.att_context_style != kAttChunkedLimited && weights.pre_encode.conv0_w) {
        const int64_t per_chunk = conformer::pre_encode_chunk_frames(hp.num_mels, weights.pre_encode.conv0_w->ne[3], b);
        chunks = std::max<int64_t>(1, (subsampled_count(hp, std::max(n_frames, 1)) + per_chunk - 1) / per_chunk);
    }
    const int64_t layers = static_cast<int64_t>(weights.blocks.size());
    const int64_t tensors = kFixedTensors + kTensorsPerBlock * layers + kTensorsPerChunk * chunks;
    // The graph holds these and the weights they read: at most twice as many.
    return static_cast<size_t>(tensors) * ggml_tensor_overhead() +
           ggml_graph_overhead_custom(static_cast<size_t>(2 * tensors), false);
}

}  // namespace sornak::fastconformer
