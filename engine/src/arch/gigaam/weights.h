// The gigaam weight tensors (handles into the model's weight context), the host copies of the
// decoder head, and the steps of the load hook that check and copy them.
#pragma once

#include <ggml.h>

#include <vector>

#include "arch/gigaam/hparams.h"
#include "graph/conformer.h"
#include "sornak.h"

namespace sornak::gigaam {

// The core's conformer block record; gigaam fills its layer-norm convolution module and no
// position tensors.
using GigaamBlockWeights = ConformerBlockWeights;

struct GigaamLstmWeights {
    ggml_tensor * wx = nullptr;  // (H, 4H)
    ggml_tensor * wh = nullptr;  // (H, 4H)
    ggml_tensor * bias = nullptr;
};

struct GigaamWeights {
    ggml_tensor * mel_filterbank = nullptr;  // (n_fft/2 + 1, num_mels)
    ggml_tensor * window = nullptr;          // (win_length)
    ggml_tensor * pre_conv0_w = nullptr;     // (subs_kernel_size, feat_in, D)
    ggml_tensor * pre_conv0_b = nullptr;
    ggml_tensor * pre_conv2_w = nullptr;  // (subs_kernel_size, D, D)
    ggml_tensor * pre_conv2_b = nullptr;
    std::vector<GigaamBlockWeights> blocks;
    // Transducer head.
    ggml_tensor * pred_embed = nullptr;  // (H, pred_vocab)
    std::vector<GigaamLstmWeights> lstm;
    ggml_tensor * joint_enc_w = nullptr;
    ggml_tensor * joint_enc_b = nullptr;
    ggml_tensor * joint_pred_w = nullptr;
    ggml_tensor * joint_pred_b = nullptr;
    ggml_tensor * joint_out_w = nullptr;
    ggml_tensor * joint_out_b = nullptr;
    // CTC head.
    ggml_tensor * ctc_w = nullptr;  // (1, D, V)
    ggml_tensor * ctc_b = nullptr;
};

// Row-major F32 copies: a tensor of shape (a, b) becomes b rows of a values. Only the model's
// head is filled.
struct GigaamHostDecoder {
    std::vector<float> embed;  // pred_vocab rows of H
    struct Lstm {
        std::vector<float> wx, wh;  // 4H rows of H; gate blocks input, forget, cell candidate, output
        std::vector<float> bias;    // 4H
    };
    std::vector<Lstm> lstm;
    std::vector<float> joint_enc_w, joint_enc_b;    // J rows of D; J
    std::vector<float> joint_pred_w, joint_pred_b;  // J rows of H; J
    std::vector<float> joint_out_w, joint_out_b;    // V rows of J; V
    std::vector<float> ctc_w, ctc_b;                // V rows of D; V
};

// Checks every tensor of the model's head (presence, type, exact shape) in table order and
// stores the handles. 1 for a null context; 4 at the first failing tensor (logged).
sornak_status bind_weights(ggml_context * ctx, const GigaamHparams & hp, GigaamWeights * w);

// The head's decoder tensors as host floats. Always 0.
sornak_status prepare_host_decoder(const GigaamWeights & w, const GigaamHparams & hp, GigaamHostDecoder * out);

// The tensor's values as floats (any type ggml converts to float); a null tensor gives none.
void tensor_to_floats(const ggml_tensor * t, std::vector<float> * out);

}  // namespace sornak::gigaam
