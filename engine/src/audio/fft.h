// Power spectra of real frames: the FFTW real transform for power-of-two lengths (double
// precision), the engine's own mixed-radix transform for other lengths (single precision) and its
// own radix-2 complex transform (double precision) for the filter-bank front end.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace sornak {

bool is_power_of_two(int n);

// The longest transform a front end is built for (half a second at 16 kHz): the window, the
// tables and the filter bank grow with the length a model file names.
inline constexpr int kMaxFftSize = 1 << 13;

// Forward real transform of a power-of-two length n ≥ 2, planned once at construction (FFTW's
// planner is not thread-safe, so plans are made and destroyed under one process-wide lock).
// Immutable afterwards: several threads may call power() at once, each with its own Buffers.
class RealFft {
  public:
    // Aligned scratch of one worker: `input` holds n doubles, the rest is the transform's output.
    class Buffers {
      public:
        explicit Buffers(int n);
        double * input() { return input_.get(); }

      private:
        friend class RealFft;
        struct Free {
            void operator()(void * p) const;
        };
        std::unique_ptr<double[], Free> input_;
        std::unique_ptr<double[], Free> output_;  // n/2 + 1 complex values, real first
    };

    explicit RealFft(int n);
    ~RealFft();
    RealFft(RealFft && other) noexcept;
    RealFft & operator=(RealFft &&) = delete;
    RealFft(const RealFft &) = delete;
    RealFft & operator=(const RealFft &) = delete;

    int size() const { return n_; }

    // |X_k|², k = 0 … n/2, of the n samples in buffers.input(), unscaled (X is the plain DFT).
    void power(Buffers & buffers, float * power) const;

  private:
    int n_;
    void * plan_;
};

// cos(2πi/L) and sin(2πi/L), i = 0 … L-1: the twiddle tables of fft_mixed_radix.
void make_dft_tables(int length, std::vector<float> & cos_table, std::vector<float> & sin_table);

// X_0 … X_{n-1} of the n real samples at in[0 … n-1] into out[0 … n-1], single precision. Halves
// the length while it is even and finishes odd lengths with a direct DFT; every twiddle is a
// lookup at stride L/n in tables of length L (n must divide L). `in` needs room for 2n floats
// (the second half is scratch) and `out` for 4n values.
void fft_mixed_radix(float * in, int n, const float * cos_table, const float * sin_table, int table_length,
                     std::complex<float> * out);

// |X_k|², k = 0 … n/2, of real frames of one length n ≥ 1: the FFTW transform for powers of two
// from 2 on, the mixed-radix transform (tables made once here) for every other length. Immutable
// after construction; each worker brings its own Scratch.
class FramePower {
  public:
    class Scratch {
      public:
        explicit Scratch(const FramePower & transform);
        // The frame to transform: n values, written by the caller before each power().
        float * frame() { return input_.data(); }

      private:
        friend class FramePower;
        std::vector<float> input_;                   // n values, then n of the recursion's scratch
        std::vector<std::complex<float>> spectrum_;  // 4n values
        std::optional<RealFft::Buffers> fftw_;
    };

    explicit FramePower(int n);

    int size() const { return n_; }
    int bins() const { return n_ / 2 + 1; }

    // The unscaled power of scratch.frame() into power[0 … bins() − 1].
    void power(Scratch & scratch, float * power) const;

  private:
    int n_;
    std::optional<RealFft> fftw_;
    std::vector<float> cos_table_, sin_table_;
};

// In-place forward transform of n complex values, n a power of two, double precision.
void fft_radix2(std::complex<double> * x, int n);

}  // namespace sornak
