// The weights computed once at load: the padded STFT basis, each convolution unrolled over a
// frame's time axis into a dense matrix (so a block of frames goes through a layer as one matrix
// product), the summed LSTM biases, and the host copies the decoder reads.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
#include <vector>

#include "arch/silero_vad/model.h"

namespace sornak::silero_vad {
namespace {

// The basis, a matrix and a bias for each of the 4 layers, and the summed LSTM bias take 10 slots.
// The context holds only tensor metadata, so this bound has to grow if more tensors are added than
// it allows.
constexpr size_t kDerivedTensors = 11;

// Expects an F32 tensor: the vector is sized by element count but filled by byte count.
std::vector<float> to_host(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

void upload(ggml_tensor * t, const std::vector<float> & v) { ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t)); }

// Moves the second half of the basis from row B to row P and leaves the rows between at zero. With
// n_fft 256, B is 129 and P is 136, so source row 129 lands on row 136 and rows 129 … 135 yield
// zero spectra.
std::vector<float> padded_basis(const Hparams & hp, const std::vector<float> & basis) {
    const size_t f = static_cast<size_t>(hp.n_fft), b = static_cast<size_t>(hp.freq_bins),
                 p = static_cast<size_t>(hp.padded_bins);
    std::vector<float> out(f * 2 * p, 0.0f);
    for (size_t bin = 0; bin < b; ++bin) {
        std::copy_n(basis.begin() + static_cast<ptrdiff_t>(bin * f), f, out.begin() + static_cast<ptrdiff_t>(bin * f));
        std::copy_n(basis.begin() + static_cast<ptrdiff_t>((b + bin) * f), f,
                    out.begin() + static_cast<ptrdiff_t>((p + bin) * f));
    }
    return out;
}

// A kernel-3, padding-1 convolution of stride s over the Tk steps of one frame, as the matrix that
// maps the frame's whole input (step-major, Kk rows a step) to its whole output (step-major).
std::vector<float> dense_conv(const Hparams & hp, int k, const std::vector<float> & weight) {
    const size_t rows_in = static_cast<size_t>(input_rows(hp, k)), c_in = static_cast<size_t>(hp.encoder_channels[k]),
                 c_out = static_cast<size_t>(hp.encoder_channels[k + 1]);
    const int64_t t_in = input_steps(hp, k), t_out = hp.time_steps[k], stride = hp.encoder_strides[k];
    // One column for each input value of the frame: layer 0 of the legacy network has 136 rows × 4
    // steps = 544 columns.
    const size_t cols = rows_in * static_cast<size_t>(t_in);
    std::vector<float> out(cols * c_out * static_cast<size_t>(t_out), 0.0f);
    for (int64_t j = 0; j < t_out; ++j) {
        for (size_t o = 0; o < c_out; ++o) {
            float * row = out.data() + (static_cast<size_t>(j) * c_out + o) * cols;
            for (int64_t q = 0; q < 3; ++q) {
                // The −1 is the left padding. With stride 2 and 4 input steps, output step 0
                // covers steps −1, 0, 1 and step 1 covers 1, 2, 3; steps outside the frame are
                // padding zeros and contribute no weight.
                const int64_t t = j * stride - 1 + q;
                if (t < 0 || t >= t_in) continue;
                // Steps are rows_in apart, yet only c_in entries are filled. In layer 0 this
                // leaves the columns of the padded bins at zero. The source weight runs over the
                // kernel position first, then input channel, then output channel.
                for (size_t c = 0; c < c_in; ++c)
                    row[static_cast<size_t>(t) * rows_in + c] = weight[static_cast<size_t>(q) + 3 * (c + c_in * o)];
            }
        }
    }
    return out;
}

// The bias is per channel, so it is repeated once for each output step to match the step-major
// rows of the dense matrix.
std::vector<float> dense_bias(const Hparams & hp, int k, const std::vector<float> & bias) {
    std::vector<float> out;
    out.reserve(bias.size() * static_cast<size_t>(hp.time_steps[k]));
    for (int32_t j = 0; j < hp.time_steps[k]; ++j) out.insert(out.end(), bias.begin(), bias.end());
    return out;
}

}  // namespace

// Reads the loaded weights back from the backend, so their data must already be in place. The
// context and buffer are stored in the model as soon as they exist, which leaves them with the
// model when a later step fails.
sornak_status build_derived_weights(Model * m) {
    const Hparams & hp = m->hparams;
    Weights & w = m->weights;
    m->derived.ctx = ggml_init({ggml_tensor_overhead() * kDerivedTensors, nullptr, true});
    if (!m->derived.ctx) return SORNAK_STATUS_OUT_OF_MEMORY;
    ggml_context * ctx = m->derived.ctx;
    const int64_t gates = 4 * int64_t{hp.lstm_hidden};
    w.padded_basis = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.n_fft, 2 * int64_t{hp.padded_bins});
    for (int k = 0; k < kEncoderLayers; ++k) {
        const int64_t out_rows = int64_t{hp.encoder_channels[k + 1]} * hp.time_steps[k];
        w.dense_conv[k] =
            ggml_new_tensor_2d(ctx, GGML_TYPE_F32, int64_t{input_rows(hp, k)} * input_steps(hp, k), out_rows);
        w.dense_bias[k] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_rows);
    }
    w.lstm_bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, gates);
    // The context was made without data allocation, so the tensors have no storage until this
    // call; every upload has to come after it.
    m->derived.buffer = ggml_backend_alloc_ctx_tensors(ctx, m->backends.primary);
    if (!m->derived.buffer) return SORNAK_STATUS_OUT_OF_MEMORY;
    ggml_backend_buffer_set_usage(m->derived.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    upload(w.padded_basis, padded_basis(hp, to_host(w.stft_basis)));
    for (int k = 0; k < kEncoderLayers; ++k) {
        upload(w.dense_conv[k], dense_conv(hp, k, to_host(w.conv_weight[k])));
        upload(w.dense_bias[k], dense_bias(hp, k, to_host(w.conv_bias[k])));
    }
    // An LSTM adds both biases to the same gate sums. Folding them into one lets the graph's input
    // projection carry them, and the decoder is left with the recurrent product alone.
    std::vector<float> bias = to_host(w.lstm_bias_ih);
    const std::vector<float> bias_hh = to_host(w.lstm_bias_hh);
    for (size_t i = 0; i < bias.size(); ++i) bias[i] += bias_hh[i];
    upload(w.lstm_bias, bias);

    const std::vector<float> w_hh = to_host(w.lstm_weight_hh);
    const size_t h = static_cast<size_t>(hp.lstm_hidden), g4 = static_cast<size_t>(gates);
    m->w_hh_t.assign(h * g4, 0.0f);
    // Regroups the matrix so that all gates of one hidden unit are adjacent, the order the
    // decoder's tiles read. With 128 units, gate 2 of unit 1 moves from index 257 to 514.
    for (size_t g = 0; g < g4; ++g)
        for (size_t d = 0; d < h; ++d) m->w_hh_t[d * g4 + g] = w_hh[d + h * g];
    m->head_weight = to_host(w.head_weight);
    m->head_bias = to_host(w.head_bias).at(0);
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::silero_vad
