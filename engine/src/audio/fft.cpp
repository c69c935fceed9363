/*
 * Computes power spectra of real frames, plus an in-place complex transform that stands apart.
 * FramePower picks the route by length: FFTW through RealFft for powers of two from 2 up, and a
 * table-driven recursive transform for other lengths. The transform objects are only read while
 * running; working memory lives in Buffers and Scratch, so concurrent calls need one of these
 * each.
 */
#include "audio/fft.h"

#include <fftw3.h>

#include <cmath>
#include <mutex>
#include <new>
#include <numbers>
#include <stdexcept>

namespace sornak {
namespace {

// Plain products: the operator of std::complex takes a slow path for infinities and NaNs.
template <typename T>
std::complex<T> mul(std::complex<T> a, std::complex<T> b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// FFTW's planner keeps global state and is not thread-safe, unlike plan execution. Creating and
// destroying plans therefore both take this one lock.
std::mutex & planner_mutex() {
    static std::mutex m;
    return m;
}

// The memory is uninitialised and must go back through fftw_free, which Buffers::Free does.
double * fftw_doubles(size_t n) {
    auto * p = static_cast<double *>(fftw_malloc(n * sizeof(double)));
    if (!p) throw std::bad_alloc();
    return p;
}

}  // namespace

// n & (n - 1) clears the lowest set bit: 8 & 7 is 0, while 12 & 11 leaves 8.
bool is_power_of_two(int n) { return n >= 1 && (n & (n - 1)) == 0; }

void RealFft::Buffers::Free::operator()(void * p) const { fftw_free(p); }

// A real input of n values has n/2 + 1 distinct coefficients, stored as pairs of doubles: n = 512
// needs 514.
RealFft::Buffers::Buffers(int n)
    : input_(fftw_doubles(static_cast<size_t>(n))), output_(fftw_doubles(2 * (static_cast<size_t>(n) / 2 + 1))) {}

RealFft::RealFft(int n) : n_(n), plan_(nullptr) {
    if (n < 2 || !is_power_of_two(n)) throw std::invalid_argument("RealFft: length must be a power of two >= 2");
    // Planned on arrays from the same allocator as every Buffers, so the new-array execution
    // below sees the alignment the plan assumes. FFTW_ESTIMATE leaves the arrays untouched.
    Buffers probe(n);
    std::lock_guard<std::mutex> lock(planner_mutex());
    // The probe arrays are freed on return, but the plan outlives them because power() names its
    // own arrays on each execution.
    plan_ = fftw_plan_dft_r2c_1d(n, probe.input_.get(), reinterpret_cast<fftw_complex *>(probe.output_.get()),
                                 FFTW_ESTIMATE);
    if (!plan_) throw std::bad_alloc();
}

// Clearing the source's plan stops both destructors from destroying it. The moved-from object must
// not run power() again.
RealFft::RealFft(RealFft && other) noexcept : n_(other.n_), plan_(other.plan_) { other.plan_ = nullptr; }

RealFft::~RealFft() {
    if (!plan_) return;
    std::lock_guard<std::mutex> lock(planner_mutex());
    fftw_destroy_plan(static_cast<fftw_plan>(plan_));
}

void RealFft::power(Buffers & buffers, float * power) const {
    double * out = buffers.output_.get();
    fftw_execute_dft_r2c(static_cast<fftw_plan>(plan_), buffers.input_.get(), reinterpret_cast<fftw_complex *>(out));
    // FFTW returns the plain DFT (no factor 2 to undo).
    for (int k = 0; k <= n_ / 2; ++k) {
        const double re = out[2 * k], im = out[2 * k + 1];
        power[k] = static_cast<float>(re * re + im * im);
    }
}

void make_dft_tables(int length, std::vector<float> & cos_table, std::vector<float> & sin_table) {
    cos_table.resize(static_cast<size_t>(length));
    sin_table.resize(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i) {
        const double a = 2.0 * std::numbers::pi * i / length;
        cos_table[static_cast<size_t>(i)] = static_cast<float>(std::cos(a));
        sin_table[static_cast<size_t>(i)] = static_cast<float>(std::sin(a));
    }
}

void fft_mixed_radix(float * in, int n, const float * cos_table, const float * sin_table, int table_length,
                     std::complex<float> * out) {
    if (n == 1) {
        out[0] = {in[0], 0.0f};
        return;
    }
    // The tables cover one period of the outermost length, so a shorter transform steps through
    // them in larger strides: 400 halves to 200, 100, 50 and 25, with strides 1, 2, 4, 8 and 16. n
    // must divide table_length.
    const int stride = table_length / n;
    if (n % 2 == 1) {
        // The input is real, so X_{n-k} = conj(X_k): only the first half is summed, four
        // coefficients at a time so that their sums do not wait on one another.
        constexpr int kLanes = 4;
        const int half = n / 2;
        for (int k0 = 0; k0 <= half; k0 += kLanes) {
            float re[kLanes] = {}, im[kLanes] = {};
            int idx[kLanes] = {}, step[kLanes] = {};  // (j·k·stride) mod L, advanced incrementally
            // In the last group, lanes beyond `half` keep step 0; they are summed but not stored.
            for (int c = 0; c < kLanes && k0 + c <= half; ++c) step[c] = ((k0 + c) * stride) % table_length;
            for (int j = 0; j < n; ++j) {
                const float x = in[j];
                for (int c = 0; c < kLanes; ++c) {
                    re[c] += x * cos_table[idx[c]];
                    im[c] -= x * sin_table[idx[c]];
                    idx[c] += step[c];
                    // Index and step are both below table_length, so one subtraction is enough to
                    // wrap.
                    if (idx[c] >= table_length) idx[c] -= table_length;
                }
            }
            for (int c = 0; c < kLanes && k0 + c <= half; ++c) {
                const int k = k0 + c;
                out[k] = {re[c], im[c]};
                // Skipped for k = 0, whose mirror would be out[n], outside this transform's
                // result.
                if (k > 0) out[n - k] = {re[c], -im[c]};
            }
        }
        return;
    }
    const int h = n / 2;
    // The upper half of `in` is work space, so the caller must provide 2n floats there and room
    // beyond n in `out`.
    float * half = in + n;
    for (int i = 0; i < h; ++i) half[i] = in[2 * i];
    // The even half must be transformed first: its recursion uses space where the odd result will
    // later go, while the odd call writes only past the even result.
    fft_mixed_radix(half, h, cos_table, sin_table, table_length, out + n);
    for (int i = 0; i < h; ++i) half[i] = in[2 * i + 1];
    fft_mixed_radix(half, h, cos_table, sin_table, table_length, out + n + h);
    const std::complex<float> * even = out + n;
    const std::complex<float> * odd = out + n + h;
    for (int k = 0; k < h; ++k) {
        // The negative sine gives the forward transform's factor exp(-2πik/n).
        const std::complex<float> w(cos_table[k * stride], -sin_table[k * stride]);
        const std::complex<float> t = mul(w, odd[k]);
        out[k] = even[k] + t;
        out[k + h] = even[k] - t;
    }
}

FramePower::FramePower(int n) : n_(n) {
    if (n < 1) throw std::invalid_argument("FramePower: length must be at least 1");
    // Length 1 is a power of two but too short for RealFft, so it takes the table route.
    if (n >= 2 && is_power_of_two(n))
        fftw_.emplace(n);
    else
        make_dft_tables(n, cos_table_, sin_table_);
}

// The recursion needs working room behind its data: for length 400, 800 input floats and 1600
// complex values. A scratch fits only transforms of the same length.
FramePower::Scratch::Scratch(const FramePower & transform) : input_(2 * static_cast<size_t>(transform.n_), 0.0f) {
    if (transform.fftw_)
        fftw_.emplace(transform.n_);
    else
        spectrum_.resize(4 * static_cast<size_t>(transform.n_));
}

void FramePower::power(Scratch & scratch, float * power) const {
    if (fftw_) {
        double * in = scratch.fftw_->input();
        for (int j = 0; j < n_; ++j) in[j] = scratch.input_[static_cast<size_t>(j)];
        fftw_->power(*scratch.fftw_, power);
        return;
    }
    fft_mixed_radix(scratch.input_.data(), n_, cos_table_.data(), sin_table_.data(), n_, scratch.spectrum_.data());
    for (int k = 0; k < bins(); ++k) power[k] = std::norm(scratch.spectrum_[static_cast<size_t>(k)]);
}

void fft_radix2(std::complex<double> * x, int n) {
    // Reorders into bit-reversed positions, with j counting upwards from its top bit: for n = 8, k
    // = 1 pairs with 4 and 3 with 6. n must be a power of two.
    for (int k = 1, j = 0; k < n; ++k) {
        int bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        // The comparison swaps each pair once; without it the second visit would undo the first.
        if (k < j) std::swap(x[k], x[j]);
    }
    for (int len = 2; len <= n; len <<= 1) {
        const double theta = -2.0 * std::numbers::pi / len;
        const std::complex<double> step(std::cos(theta), std::sin(theta));
        const int half = len / 2;
        for (int b = 0; b < n; b += len) {
            std::complex<double> w(1.0, 0.0);
            for (int j = 0; j < half; ++j) {
                // The product is taken before either element is overwritten, and the difference is
                // stored before the sum changes x[b + j].
                const std::complex<double> t = mul(w, x[b + j + half]);
                x[b + j + half] = x[b + j] - t;
                x[b + j] += t;
                w = mul(w, step);
            }
        }
    }
}

}  // namespace sornak
