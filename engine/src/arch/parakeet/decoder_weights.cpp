// Prepares the decoder head for the host decoders once the weights are placed: host floats of the
// CTC head and predictor embedding, the predictor's LSTM and the joint network on private CPU
// back ends.
#include <vector>

#include "arch/parakeet/model.h"
#include "arch/parakeet/tensor_read.h"
#include "core/log.h"

namespace sornak::parakeet {
namespace {

// Copies the CTC head to host floats and checks both sizes against the hyperparameters, so that
// the decoder can index by class and input width without further checks.
sornak_status load_ctc(const ParakeetModel & model, HostDecoder * out) {
    const fastconformer::EncoderHparams & hp = model.hparams;
    out->ctc_classes = hp.ctc_classes;
    out->ctc_blank = hp.ctc_classes - 1;
    out->ctc_input_width = hp.d_model;
    if (!read_tensor_to_f32(model.weights.ctc_w, out->ctc_weight) ||
        !read_tensor_to_f32(model.weights.ctc_b, out->ctc_bias))
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    // The weight is one flat array of n_classes rows, so only the product can be compared: 5
    // classes of width 8 need 40 values.
    const size_t expected = static_cast<size_t>(out->ctc_classes) * static_cast<size_t>(out->ctc_input_width);
    if (out->ctc_weight.size() != expected) {
        log_message(kLogError, "parakeet decoder: head.ctc.weight size %zu != n_classes*d_enc %zu",
                    out->ctc_weight.size(), expected);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    if (out->ctc_bias.size() != static_cast<size_t>(out->ctc_classes)) {
        log_message(kLogError, "parakeet decoder: head.ctc.bias size %zu != n_classes %d", out->ctc_bias.size(),
                    out->ctc_classes);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    // A CTC head has no duration logits and no per-frame symbol limit. Clearing these keeps the
    // shared fields consistent with the head kind.
    out->durations.clear();
    out->max_symbols = 0;
    out->blank = out->ctc_blank;
    return SORNAK_STATUS_OK;
}

// Reads the embedding and the LSTM layers into host floats, checks their sizes, then hands the
// layers to build_predictor_weights. hidden has to be set before that call, which relies on it.
sornak_status load_predictor(const ParakeetModel & model, PredictorWeights * out) {
    const fastconformer::EncoderHparams & hp = model.hparams;
    const size_t P = static_cast<size_t>(hp.predictor_hidden);
    out->hidden = hp.predictor_hidden;
    out->vocab = hp.predictor_vocab;
    if (!read_tensor_to_f32(model.weights.pred_embed, out->embed)) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (out->embed.size() != static_cast<size_t>(hp.predictor_vocab) * P) {
        log_message(kLogError, "parakeet decoder: pred.embed.weight size %zu != pred_vocab*pred_hidden %zu",
                    out->embed.size(), static_cast<size_t>(hp.predictor_vocab) * P);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    // The layer count comes from the tensors that were found, and the host copies last only until
    // this function returns.
    std::vector<LstmLayerHost> host(model.weights.pred_lstm.size());
    for (size_t l = 0; l < host.size(); ++l) {
        const fastconformer::LstmLayerWeights & w = model.weights.pred_lstm[l];
        if (!read_tensor_to_f32(w.wx, host[l].wx) || !read_tensor_to_f32(w.wh, host[l].wh) ||
            !read_tensor_to_f32(w.bias, host[l].bias))
            return SORNAK_STATUS_GGUF_LOAD_ERROR;
        // Both matrices hold four blocks of P x P, since an LSTM has three gates and a cell
        // candidate. The predictor's input is as wide as its state, so Wx and Wh have equal size:
        // P = 2 gives 16 values each and 8 biases.
        if (host[l].wx.size() != 4 * P * P || host[l].wh.size() != 4 * P * P) {
            log_message(kLogError, "parakeet decoder: pred.lstm.%zu Wx/Wh wrong size", l);
            return SORNAK_STATUS_GGUF_LOAD_ERROR;
        }
        if (host[l].bias.size() != 4 * P) {
            log_message(kLogError, "parakeet decoder: pred.lstm.%zu bias wrong size", l);
            return SORNAK_STATUS_GGUF_LOAD_ERROR;
        }
    }
    if (!build_predictor_weights(*out, host)) {
        log_message(kLogError, "parakeet decoder: predictor ggml weight build failed");
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    return SORNAK_STATUS_OK;
}

// Fills the joint's dimensions first, because the shape check and build_joint_weights use them.
// Four projections and the output bias pass through host floats, while the output matrix is handed
// on as a tensor.
sornak_status load_joint(const ParakeetModel & model, JointWeights * out) {
    const fastconformer::EncoderHparams & hp = model.hparams;
    const fastconformer::EncoderWeights & w = model.weights;
    out->enc_width = hp.d_model;
    out->pred_hidden = hp.predictor_hidden;
    out->hidden = hp.joint_hidden;
    // With a vocabulary of 100 and 5 durations the joint has 105 outputs, the token logits and the
    // extra ones together.
    out->n_out = hp.predictor_vocab + hp.joint_extra_outputs;
    out->activation = hp.joint_activation;
    if (!read_tensor_to_f32(w.joint_enc_w, out->enc_w_host) || !read_tensor_to_f32(w.joint_enc_b, out->enc_b_host) ||
        !read_tensor_to_f32(w.joint_pred_w, out->pred_w_host) ||
        !read_tensor_to_f32(w.joint_pred_b, out->pred_b_host) || !read_tensor_to_f32(w.joint_out_b, out->out_b_host))
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    // This tensor does not go through read_tensor_to_f32, so it needs its own null test before ne
    // is read below.
    if (!w.joint_out_w) {
        log_message(kLogError, "parakeet decoder: joint out_w missing");
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    // In ggml ne[0] is the contiguous dimension, so the matrix is stored as n_out rows of joint
    // hidden values.
    if (w.joint_out_w->ne[0] != out->hidden || w.joint_out_w->ne[1] != out->n_out) {
        log_message(kLogError, "parakeet decoder: out_w ne [%d,%d] != [joint_h=%d, joint_n=%d]",
                    static_cast<int>(w.joint_out_w->ne[0]), static_cast<int>(w.joint_out_w->ne[1]), out->hidden,
                    out->n_out);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    if (!build_joint_weights(*out, w.joint_out_w)) {
        log_message(kLogError, "parakeet decoder: joint ggml weight build failed");
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    return SORNAK_STATUS_OK;
}

}  // namespace

// Chooses the loading path by head kind. A transducer needs both the predictor and the joint, and
// the decoding settings are filled in only after both have succeeded.
sornak_status load_decoder_weights(const ParakeetModel & model, HostDecoder * out) {
    const fastconformer::EncoderHparams & hp = model.hparams;
    out->head_kind = hp.head_kind;
    if (hp.head_kind == fastconformer::kHeadCtc) return load_ctc(model, out);
    sornak_status st = load_predictor(model, &out->predictor);
    if (st == SORNAK_STATUS_OK) st = load_joint(model, &out->joint);
    if (st != SORNAK_STATUS_OK) return st;
    out->durations = hp.durations;
    out->max_symbols = hp.max_symbols;
    out->global_symbol_budget = hp.symbol_budget_global;
    // The blank is the last class of the predictor vocabulary, not the last joint output: with 100
    // classes and 5 durations it is 99, although the joint has 105 outputs.
    out->blank = hp.predictor_vocab - 1;
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::parakeet
