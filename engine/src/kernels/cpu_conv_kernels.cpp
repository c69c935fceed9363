#include "kernels/cpu_conv_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "backend/graph_compute.h"
#include "core/cpu_features.h"
#include "core/switches.h"
#include "kernels/custom_op.h"
#include "kernels/host_gemm.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace sornak {
namespace {

// The operations' settings travel in the custom operation's user pointer.
enum Setting : uintptr_t {
    kPadMask = 0xff,
    kDepthwise = 1u << 8,
    kRelu = 1u << 9,
    kBias = 1u << 10,
    kRowMask = 1u << 11,
    kChannelsBeforeRows = 1u << 12,
};

void * settings_of(uintptr_t s) { return reinterpret_cast<void *>(s); }  // NOLINT(performance-no-int-to-ptr)
uintptr_t settings_in(const void * p) { return reinterpret_cast<uintptr_t>(p); }

// The epilogue's inputs of an operation whose sources are (x, kernel[, bias][, row_mask]).
struct Epilogue {
    const float * bias = nullptr;
    const ggml_tensor * mask = nullptr;
    bool relu = false;

    Epilogue(const ggml_tensor * dst, uintptr_t s) : relu(s & kRelu) {
        int next = 2;
        if (s & kBias) bias = static_cast<const float *>(dst->src[next++]->data);
        if (s & kRowMask) mask = dst->src[next];
    }
    float row_scale(int64_t row, int64_t seq) const {
        if (!mask) return 1.0f;
        return *reinterpret_cast<const float *>(static_cast<const char *>(mask->data) + row * mask->nb[1] +
                                                seq * mask->nb[3]);
    }
};

// The plane (channel c, sequence n) of a (W, H, C, N) tensor.
const float * plane_of(const ggml_tensor * t, int64_t c, int64_t n) { return f32_row(t, 0, c, n); }
float * plane_of(ggml_tensor * t, int64_t c, int64_t n) { return f32_row(t, 0, c, n); }

// The 3×3 stride-2 convolution reads each padded input row R (R[j] = x[j − pad], zero outside)
// as its even and odd halves E[i] = R[2i] and O[i] = R[2i + 1]: the taps of output o are then
// E[o], O[o] and E[o + 1], three contiguous runs.
struct SplitRows {
    int64_t width = 0;  // floats per half
    std::vector<float> data;

    void reset(int64_t rows, int64_t w, int pad) {
        width = w / 2 + pad + 2;
        data.assign(static_cast<size_t>(rows * 2 * width), 0.0f);
    }
    float * even(int64_t r) { return data.data() + r * 2 * width; }
    float * odd(int64_t r) { return even(r) + width; }
};

// The functions built for AVX2 below are reached only when cpu_conv_kernels_supported said yes.

// Splits input row `x` of `w` values into padded row r of `rows`.
SORNAK_AVX2_KERNEL void split_row(const float * x, int64_t w, int pad, SplitRows & rows, int64_t r) {
    // x[2m] lands at R[2m + pad], x[2m + 1] at R[2m + 1 + pad].
    float * to_even = (pad % 2 ? rows.odd(r) : rows.even(r)) + pad / 2;
    float * to_odd = (pad % 2 ? rows.even(r) + 1 : rows.odd(r)) + pad / 2;
    int64_t m = 0;
#if defined(__x86_64__)
    for (; 2 * m + 16 <= w; m += 8) {
        const __m256 a = _mm256_loadu_ps(x + 2 * m), b = _mm256_loadu_ps(x + 2 * m + 8);
        const __m256d ev = _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0x88)), 0xd8);
        const __m256d od = _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0xdd)), 0xd8);
        _mm256_storeu_ps(to_even + m, _mm256_castpd_ps(ev));
        _mm256_storeu_ps(to_odd + m, _mm256_castpd_ps(od));
    }
#endif
    for (; 2 * m < w; ++m) {
        to_even[m] = x[2 * m];
        if (2 * m + 1 < w) to_odd[m] = x[2 * m + 1];
    }
}

// One output row of one channel: the 3×3 taps over three split rows (kernel row by row), bias,
// ReLU and the row's scale.
SORNAK_AVX2_KERNEL void conv_row(const float * const even[3], const float * const odd[3], const float * k, float bias,
                                 bool relu, float scale, int64_t ow, float * out) {
    int64_t o = 0;
#if defined(__x86_64__)
    __m256 kv[9];
    for (int i = 0; i < 9; ++i) kv[i] = _mm256_set1_ps(k[i]);
    const __m256 b = _mm256_set1_ps(bias), s = _mm256_set1_ps(scale), zero = _mm256_setzero_ps();
    for (; o + 8 <= ow; o += 8) {
        __m256 acc = b;
        for (int r = 0; r < 3; ++r) {
            acc = _mm256_fmadd_ps(kv[3 * r], _mm256_loadu_ps(even[r] + o), acc);
            acc = _mm256_fmadd_ps(kv[3 * r + 1], _mm256_loadu_ps(odd[r] + o), acc);
            acc = _mm256_fmadd_ps(kv[3 * r + 2], _mm256_loadu_ps(even[r] + o + 1), acc);
        }
        if (relu) acc = _mm256_max_ps(acc, zero);
        _mm256_storeu_ps(out + o, _mm256_mul_ps(acc, s));
    }
#endif
    for (; o < ow; ++o) {
        float acc = bias;
        for (int r = 0; r < 3; ++r) {
            acc = std::fma(k[3 * r], even[r][o], acc);
            acc = std::fma(k[3 * r + 1], odd[r][o], acc);
            acc = std::fma(k[3 * r + 2], even[r][o + 1], acc);
        }
        if (relu) acc = acc > 0.0f ? acc : 0.0f;
        out[o] = acc * scale;
    }
}

// y = act(y + bias) × scale over `cols` values.
SORNAK_AVX2_KERNEL void finish_run(float * y, int64_t cols, float bias, bool relu, float scale) {
    int64_t i = 0;
#if defined(__x86_64__)
    const __m256 b = _mm256_set1_ps(bias), s = _mm256_set1_ps(scale), zero = _mm256_setzero_ps();
    for (; i + 8 <= cols; i += 8) {
        __m256 v = _mm256_add_ps(_mm256_loadu_ps(y + i), b);
        if (relu) v = _mm256_max_ps(v, zero);
        _mm256_storeu_ps(y + i, _mm256_mul_ps(v, s));
    }
#endif
    for (; i < cols; ++i) {
        float v = y[i] + bias;
        if (relu) v = v > 0.0f ? v : 0.0f;
        y[i] = v * scale;
    }
}

// One output frame of the depthwise convolution over time: `taps` input frames (null: padding)
// with their mask values, the kernel transposed to (D) per tap, then (· + bias) × scale + shift
// (bias null: none).
SORNAK_AVX2_KERNEL void time_frame(const float * const * taps, const float * tap_scale, int k, const float * kernel_t,
                                   const float * bias, const float * scale, const float * shift, int64_t d,
                                   float * out) {
    int64_t c = 0;
#if defined(__x86_64__)
    for (; c + 8 <= d; c += 8) {
        __m256 acc = _mm256_setzero_ps();
        for (int j = 0; j < k; ++j) {
            if (!taps[j]) continue;
            const __m256 v = _mm256_mul_ps(_mm256_loadu_ps(taps[j] + c), _mm256_set1_ps(tap_scale[j]));
            acc = _mm256_fmadd_ps(_mm256_loadu_ps(kernel_t + j * d + c), v, acc);
        }
        if (bias) acc = _mm256_add_ps(acc, _mm256_loadu_ps(bias + c));
        acc = _mm256_mul_ps(acc, _mm256_loadu_ps(scale + c));
        _mm256_storeu_ps(out + c, _mm256_add_ps(acc, _mm256_loadu_ps(shift + c)));
    }
#endif
    for (; c < d; ++c) {
        float acc = 0.0f;
        for (int j = 0; j < k; ++j)
            if (taps[j]) acc = std::fma(kernel_t[j * d + c], taps[j][c] * tap_scale[j], acc);
        out[c] = (bias ? acc + bias[c] : acc) * scale[c] + shift[c];
    }
}

// Output rows [h0, h1) of every channel of `dst` from the split padded rows 2·h0 … 2·h1 held in
// `rows` from row index `first` on (rows[first] is padded row 2·h0).
void conv_rows(ggml_tensor * dst, SplitRows & rows, int64_t first, int64_t h0, int64_t h1, int64_t c0, int64_t c1,
               int64_t seq, const Epilogue & after) {
    const float * kernel = static_cast<const float *>(dst->src[1]->data);
    for (int64_t c = c0; c < c1; ++c) {
        float * plane = plane_of(dst, c, seq);
        for (int64_t h = h0; h < h1; ++h) {
            const int64_t r = first + 2 * (h - h0);
            const float * even[3] = {rows.even(r), rows.even(r + 1), rows.even(r + 2)};
            const float * odd[3] = {rows.odd(r), rows.odd(r + 1), rows.odd(r + 2)};
            conv_row(even, odd, kernel + 9 * c, after.bias ? after.bias[c] : 0.0f, after.relu, after.row_scale(h, seq),
                     dst->ne[0], plane + h * dst->ne[0]);
        }
    }
}

// Splits padded rows [p0, p1) of one input plane into `rows`, rows outside the input left zero.
void split_plane(const ggml_tensor * x, const float * plane, int pad, int64_t p0, int64_t p1, SplitRows & rows) {
    rows.reset(p1 - p0, x->ne[0], pad);
    for (int64_t p = p0; p < p1; ++p) {
        const int64_t in_row = p - pad;
        if (in_row < 0 || in_row >= x->ne[1]) continue;
        split_row(reinterpret_cast<const float *>(reinterpret_cast<const char *>(plane) + in_row * x->nb[1]), x->ne[0],
                  pad, rows, p - p0);
    }
}

thread_local SplitRows tls_rows;

void conv3x3(ggml_tensor * dst, int ith, int nth, void * user) {
    const uintptr_t s = settings_in(user);
    const int pad = static_cast<int>(s & kPadMask);
    const ggml_tensor * x = dst->src[0];
    const Epilogue after(dst, s);
    const int64_t oh = dst->ne[1], channels = dst->ne[2], seqs = dst->ne[3];
    if (s & kDepthwise) {
        // Each thread takes whole channels, split once for all their rows.
        const auto [u0, u1] = thread_share(channels * seqs, ith, nth);
        for (int64_t u = u0; u < u1; ++u) {
            const int64_t c = u % channels, n = u / channels;
            split_plane(x, plane_of(x, c, n), pad, 0, 2 * oh + 1, tls_rows);
            conv_rows(dst, tls_rows, 0, 0, oh, c, c + 1, n, after);
        }
        return;
    }
    // One input channel feeds every output channel: each thread takes output rows, split once.
    const auto [u0, u1] = thread_share(oh * seqs, ith, nth);
    for (int64_t u = u0; u < u1;) {
        const int64_t n = u / oh, h0 = u % oh, h1 = std::min(oh, h0 + (u1 - u));
        split_plane(x, plane_of(x, 0, n), pad, 2 * h0, 2 * h1 + 1, tls_rows);
        conv_rows(dst, tls_rows, 0, h0, h1, 0, channels, n, after);
        u += h1 - h0;
    }
}

void pointwise(ggml_tensor * dst, int ith, int nth, void * user) {
    const uintptr_t s = settings_in(user);
    const bool channels_before_rows = s & kChannelsBeforeRows;
    const ggml_tensor * x = dst->src[0];
    const Epilogue after(dst, s);
    const float * kernel = static_cast<const float *>(dst->src[1]->data);
    const int64_t w = x->ne[0], h = x->ne[1], in_c = x->ne[2], seqs = x->ne[3];
    const int64_t out_c = dst->src[1]->ne[3];
    const int64_t plane = x->nb[2] / static_cast<int64_t>(sizeof(float));
    const auto [u0, u1] = thread_share(h * seqs, ith, nth);
    for (int64_t u = u0; u < u1;) {
        const int64_t n = u / h, h0 = u % h, h1 = std::min(h, h0 + (u1 - u));
        const float * in = plane_of(x, 0, n) + h0 * w;
        if (channels_before_rows) {
            // Row r's output channels are the (OC × W) block at r · W · OC.
            for (int64_t r = h0; r < h1; ++r, in += w) {
                float * out = plane_of(dst, 0, n) + r * w * out_c;
                host_sgemm_one_thread(out_c, w, in_c, kernel, in_c, in, plane, false, out, w);
                const float scale = after.row_scale(r, n);
                for (int64_t c = 0; c < out_c; ++c)
                    finish_run(out + c * w, w, after.bias ? after.bias[c] : 0.0f, after.relu, scale);
            }
        } else {
            const int64_t out_plane = dst->nb[2] / static_cast<int64_t>(sizeof(float));
            float * out = plane_of(dst, 0, n) + h0 * w;
            host_sgemm_one_thread(out_c, (h1 - h0) * w, in_c, kernel, in_c, in, plane, false, out, out_plane);
            for (int64_t c = 0; c < out_c; ++c)
                for (int64_t r = h0; r < h1; ++r)
                    finish_run(out + c * out_plane + (r - h0) * w, w, after.bias ? after.bias[c] : 0.0f, after.relu,
                               after.row_scale(r, n));
        }
        u += h1 - h0;
    }
}

// Sources (x, kernel (K, 1, D), scale, shift[, bias][, frame_mask]); the left padding in the
// settings' low bits.
void depthwise_time(ggml_tensor * dst, int ith, int nth, void * user) {
    const uintptr_t s = settings_in(user);
    const int left = static_cast<int>(s & kPadMask);
    const ggml_tensor * x = dst->src[0];
    const ggml_tensor * kernel = dst->src[1];
    const float * bias = (s & kBias) ? static_cast<const float *>(dst->src[4]->data) : nullptr;
    const ggml_tensor * mask = (s & kRowMask) ? dst->src[(s & kBias) ? 5 : 4] : nullptr;
    const int k = static_cast<int>(kernel->ne[0]);
    const int64_t d = x->ne[0], t_in = x->ne[1], t_out = dst->ne[1], seqs = dst->ne[2];
    const auto [u0, u1] = thread_share(t_out * seqs, ith, nth);
    if (u0 >= u1) return;
    // The kernel tap by tap, so that the channels of one tap sit side by side.
    thread_local std::vector<float> kernel_t;
    kernel_t.resize(static_cast<size_t>(k * d));
    const float * kw = static_cast<const float *>(kernel->data);
    for (int64_t c = 0; c < d; ++c)
        for (int j = 0; j < k; ++j) kernel_t[static_cast<size_t>(j * d + c)] = kw[c * k + j];
    std::vector<const float *> taps(static_cast<size_t>(k));
    std::vector<float> tap_scale(static_cast<size_t>(k));
    for (int64_t u = u0; u < u1; ++u) {
        const int64_t t = u % t_out, n = u / t_out;
        for (int j = 0; j < k; ++j) {
            const int64_t src = t + j - left;
            const bool inside = src >= 0 && src < t_in;
            taps[static_cast<size_t>(j)] = inside ? reinterpret_cast<const float *>(static_cast<const char *>(x->data) +
                                                                                    src * x->nb[1] + n * x->nb[2])
                                                  : nullptr;
            float m = 1.0f;
            if (inside && mask) {
                m = *reinterpret_cast<const float *>(static_cast<const char *>(mask->data) + src * mask->nb[0] +
                                                     (mask->ne[2] > 1 ? n : 0) * mask->nb[2]);
            }
            tap_scale[static_cast<size_t>(j)] = m;
        }
        time_frame(taps.data(), tap_scale.data(), k, kernel_t.data(), bias,
                   static_cast<const float *>(dst->src[2]->data), static_cast<const float *>(dst->src[3]->data), d,
                   reinterpret_cast<float *>(static_cast<char *>(dst->data) + t * dst->nb[1] + n * dst->nb[2]));
    }
}

ggml_tensor * f32(ggml_context * ctx, ggml_tensor * t) {
    if (t->type != GGML_TYPE_F32) t = ggml_cast(ctx, t, GGML_TYPE_F32);
    return ggml_is_contiguous(t) ? t : ggml_cont(ctx, t);
}

// (x, kernel[, bias][, row_mask]) and the settings that say which are there.
struct Sources {
    ggml_tensor * list[4] = {};
    int count = 2;
    uintptr_t settings = 0;

    Sources(ggml_context * ctx, ggml_tensor * x, ggml_tensor * kernel, const ConvEpilogue & after) {
        list[0] = f32(ctx, x);
        list[1] = f32(ctx, kernel);
        if (after.relu) settings |= kRelu;
        if (after.bias) {
            list[count++] = f32(ctx, after.bias);
            settings |= kBias;
        }
        if (after.row_mask) {
            GGML_ASSERT(after.row_mask->type == GGML_TYPE_F32);
            list[count++] = after.row_mask;
            settings |= kRowMask;
        }
    }
};

}  // namespace

bool cpu_conv_kernels_supported() { return cpu_runs_avx2_kernels() && !env_truthy("SORNAK_NO_CPU_CONV_KERNELS"); }

ggml_tensor * conv3x3_stride2(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * x, int pad, bool depthwise,
                              const ConvEpilogue & after) {
    GGML_ASSERT(kernel->ne[0] == 3 && kernel->ne[1] == 3 && kernel->ne[2] == 1);
    GGML_ASSERT(depthwise ? x->ne[2] == kernel->ne[3] : x->ne[2] == 1);
    GGML_ASSERT(pad >= 0 && pad <= static_cast<int>(kPadMask));
    Sources src(ctx, x, kernel, after);
    src.settings |= static_cast<uintptr_t>(pad) | (depthwise ? uintptr_t{kDepthwise} : uintptr_t{0});
    const int64_t ow = (x->ne[0] + 2 * pad - 3) / 2 + 1, oh = (x->ne[1] + 2 * pad - 3) / 2 + 1;
    return ggml_custom_4d(ctx, GGML_TYPE_F32, ow, oh, kernel->ne[3], x->ne[3], src.list, src.count, &conv3x3,
                          GGML_N_TASKS_MAX, settings_of(src.settings));
}

ggml_tensor * pointwise_conv(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * x, bool channels_before_rows,
                             const ConvEpilogue & after) {
    GGML_ASSERT(kernel->ne[0] == 1 && kernel->ne[1] == 1 && kernel->ne[2] == x->ne[2]);
    Sources src(ctx, x, kernel, after);
    if (channels_before_rows) src.settings |= kChannelsBeforeRows;
    const int64_t oc = kernel->ne[3];
    ggml_tensor * y = ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], channels_before_rows ? oc : x->ne[1],
                                     channels_before_rows ? x->ne[1] : oc, x->ne[3], src.list, src.count, &pointwise,
                                     GGML_N_TASKS_MAX, settings_of(src.settings));
    // Row by row each product has one shape; over a share of rows its shape follows the share.
    return channels_before_rows ? y : mark_split_dependent(y);
}

ggml_tensor * depthwise_over_time(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * x, int left, int right,
                                  ggml_tensor * frame_mask, ggml_tensor * bias, ggml_tensor * scale,
                                  ggml_tensor * shift) {
    const int64_t d = x->ne[0], k = kernel->ne[0];
    GGML_ASSERT(kernel->ne[1] == 1 && kernel->ne[2] == d && ggml_nelements(scale) == d && ggml_nelements(shift) == d);
    GGML_ASSERT(!bias || ggml_nelements(bias) == d);
    GGML_ASSERT(left >= 0 && left <= static_cast<int>(kPadMask) && right >= 0);
    GGML_ASSERT(!frame_mask || (frame_mask->type == GGML_TYPE_F32 && frame_mask->ne[0] == x->ne[1]));
    ggml_tensor * args[6] = {f32(ctx, x), f32(ctx, kernel), f32(ctx, scale), f32(ctx, shift)};
    int count = 4;
    uintptr_t settings = static_cast<uintptr_t>(left);
    if (bias) {
        args[count++] = f32(ctx, bias);
        settings |= kBias;
    }
    if (frame_mask) {
        args[count++] = frame_mask;
        settings |= kRowMask;
    }
    const int64_t t_out = x->ne[1] + left + right - k + 1;
    return ggml_custom_4d(ctx, GGML_TYPE_F32, d, t_out, x->ne[2], 1, args, count, &depthwise_time, GGML_N_TASKS_MAX,
                          settings_of(settings));
}

}  // namespace sornak
