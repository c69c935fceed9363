// Handles of a FastConformer model's weight tensors (they live in the model's weight context), the
// encoder's binding that checks each against the hyper-parameters, and the load steps every
// encoder of the family takes once its weights are placed.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <vector>

#include "fastconformer/hparams.h"
#include "graph/conformer.h"
#include "model/tensor_binder.h"
#include "model/weights.h"
#include "sornak.h"

namespace sornak::fastconformer {

// One encoder block. `layer` is what the conformer block builder reads: every bias slot is null
// without use_bias; conv_ln_w / conv_ln_b hold conv.bn.weight / conv.bn.bias (the layer norm's
// parameters with a "layer_norm" conv norm, gamma and beta of the batch norm otherwise), and
// bn_scale / bn_shift the folded batch norm made by the load.
struct EncoderBlockWeights {
    ConformerBlockWeights layer;
    ggml_tensor * bn_running_mean = nullptr;  // "batch_norm" only
    ggml_tensor * bn_running_var = nullptr;
};

// One LSTM layer of the predictor.
struct LstmLayerWeights {
    ggml_tensor * wx = nullptr;    // input weights, H -> 4H: (H, 4H)
    ggml_tensor * wh = nullptr;    // recurrent weights, H -> 4H
    ggml_tensor * bias = nullptr;  // 4H
};

// A speaker kernel injected at the input of block `layer`: w3 · ReLU(w0 · x + b0) + b3, with an
// optional background kernel of the same form.
struct SpeakerKernel {
    int32_t layer = 0;
    ggml_tensor * w0 = nullptr;  // (D, D)
    ggml_tensor * b0 = nullptr;
    ggml_tensor * w3 = nullptr;
    ggml_tensor * b3 = nullptr;
    bool add_bg = false;
    ggml_tensor * bg_w0 = nullptr;
    ggml_tensor * bg_b0 = nullptr;
    ggml_tensor * bg_w3 = nullptr;
    ggml_tensor * bg_b3 = nullptr;
};

// Every weight of the model; the parts a file does not have stay null or empty.
struct EncoderWeights {
    PreEncodeWeights pre_encode;
    std::vector<EncoderBlockWeights> blocks;
    ggml_tensor * pred_embed = nullptr;  // (P, V)
    std::vector<LstmLayerWeights> pred_lstm;
    ggml_tensor * joint_enc_w = nullptr;  // (D, J)
    ggml_tensor * joint_enc_b = nullptr;
    ggml_tensor * joint_pred_w = nullptr;  // (P, J)
    ggml_tensor * joint_pred_b = nullptr;
    ggml_tensor * joint_out_w = nullptr;  // (J, V + X)
    ggml_tensor * joint_out_b = nullptr;
    ggml_tensor * ctc_w = nullptr;  // (1, D, N)
    ggml_tensor * ctc_b = nullptr;
    ggml_tensor * prompt_w0 = nullptr;  // (D + num_prompts, prompt_hidden)
    ggml_tensor * prompt_b0 = nullptr;
    ggml_tensor * prompt_w2 = nullptr;  // (prompt_hidden, D)
    ggml_tensor * prompt_b2 = nullptr;
    std::vector<SpeakerKernel> spk_kernels;  // one per entry of spk_kernel_layers
    ggml_tensor * vad_proj_w = nullptr;      // (1, D, vad_hidden)
    ggml_tensor * vad_proj_b = nullptr;
    ggml_tensor * vad_ctx_w = nullptr;  // (vad_context_kernel, vad_hidden, vad_hidden)
    ggml_tensor * vad_ctx_b = nullptr;
    ggml_tensor * vad_out_w = nullptr;  // (1, vad_hidden, 1)
    ggml_tensor * vad_out_b = nullptr;
};

// The FastConformer encoder alone (pre-encode and blocks), for every architecture of the family.
void bind_encoder(TensorBinder & b, const EncoderHparams & hp, EncoderWeights * out);

// The folded conv batch norms of every block (scale = gamma / sqrt(var + 1e-5), shift = beta -
// mean * scale) as two new F32 tensors per block in a context and buffer on `backend`, handed out
// through `out` (7 when they cannot be made).
sornak_status fold_conv_batch_norm(std::vector<EncoderBlockWeights> & blocks, int32_t d_model, ggml_backend_t backend,
                                   AllocatedTensors * out);

// The F16 pointwise-convolution weights of every block with their slots, for the F32 copies the
// core makes on a CPU primary.
std::vector<PromotionEntry> pointwise_f16(std::vector<EncoderBlockWeights> & blocks);

// The encoder's matrices that are multiplied only through linear() or tiled_product() (the
// blocks' and the subsampling's projection), for the tiled copies the core makes on a CPU primary.
std::vector<ggml_tensor **> encoder_products(EncoderWeights & weights);

}  // namespace sornak::fastconformer
