// The canary_qwen load hook: capabilities, tokenizer, hyper-parameters, the chat prompt encoded
// once, front end, weights on the chosen back ends, folded batch norms, widened F16 convolutions
// and BF16 matrices, packed gate/up matrices.
#include <ggml-cpp.h>
#include <gguf.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "arch/canary_qwen/model.h"
#include "core/gguf_meta.h"
#include "core/log.h"
#include "fastconformer/weights.h"
#include "model/arch_descriptors.h"
#include "model/load_context.h"
#include "model/load_steps.h"
#include "model/load_model_timed.h"
#include "model/mel_frontend_load.h"

namespace sornak::canary_qwen {
namespace {

constexpr const char * kName = "canary_qwen";
constexpr const char * kDefaultVariant = "canary-qwen-2.5b";
constexpr uint16_t kFeatureRecogniser = 0x8;

MelConfig mel_config(const CanaryQwenHParams & hp) {
    MelConfig c = mel_settings(hp);
    c.normalize = hp.normalize;
    return c;
}

// Leaves the budget untouched, with filled not set, when a factor is zero or negative; this also
// keeps the division by sample_rate away from zero.
void set_decoding_budget(CanaryQwenModel & m) {
    const CanaryQwenHParams & hp = m.hparams;
    if (hp.max_position_embeddings <= 0 || hp.subsampling_factor <= 0 || hp.hop_length <= 0 || hp.sample_rate <= 0)
        return;
    m.budget.filled = 1;
    m.budget.decoder_context = hp.max_position_embeddings;
    m.budget.reserved_positions = kReservedPositions;
    m.budget.min_generation_budget = kMinGenerationBudget;
    // The duration of one encoder frame: the subsampling factor times the hop, in samples, turned
    // into milliseconds. A factor of 8 with a hop of 160 at 16000 Hz gives 8 * 160 * 1000 / 16000
    // = 80 ms. The cast to double comes first, so the product is not formed in 32 bits.
    m.budget.ms_per_encoder_frame =
        static_cast<double>(hp.subsampling_factor) * hp.hop_length * 1000.0 / hp.sample_rate;
    // The 2 counts keys and values. With 8 key/value heads of 128 and 28 layers, one position
    // takes 2 * 8 * 128 * 28 = 57344 elements.
    m.budget.kv_elements_per_position = 2 * static_cast<int64_t>(hp.n_kv_heads) * hp.head_dim * hp.dec_n_layers;
}

// The tokenizer must agree with the language model on every id a run feeds or reads.
sornak_status check_vocabulary(CanaryQwenModel & m) {
    // Not const: the token count and the bos and eos ids come from the tokenizer, not from
    // load_hparams, and are stored here before they are checked.
    CanaryQwenHParams & hp = m.hparams;
    hp.n_tokens = static_cast<int32_t>(m.vocab.tokens.size());
    hp.bos_id = m.vocab.bos_id;
    hp.eos_id = m.vocab.eos_id;
    if (hp.n_tokens != hp.vocab_size)
        return log_load_error(kName, "tokenizer vocab (%d) != decoder vocab_size (%d)", hp.n_tokens, hp.vocab_size);
    // The greedy loop is given this id as its end token, so a negative one would never match a
    // generated token. A missing bos id is tolerated, as the chat prompt does not use it.
    if (hp.eos_id < 0) return log_load_error(kName, "GGUF tokenizer has no eos_token_id");
    // Its embedding row is looked up for every audio frame.
    if (hp.audio_locator_id >= hp.vocab_size)
        return log_load_error(kName, "audio_locator_id (%d) is outside the vocabulary (%d tokens)", hp.audio_locator_id,
                              hp.vocab_size);
    // The graphs project through the token embeddings; a file with a head of its own would be
    // decoded wrongly.
    if (!hp.tie_word_embeddings)
        return log_load_error(
            kName, "untied output head (stt.canary_qwen.decoder.tie_word_embeddings false) is not supported");
    return SORNAK_STATUS_OK;
}

// Must run before encode_chat_template, which starts both id lists from the im_start and im_end
// ids found here.
sornak_status lookup_chat_pieces(const Tokenizer & vocab, ChatPieceIds * ids) {
    const std::pair<const char *, int32_t *> pieces[] = {{"<|im_start|>", &ids->im_start},
                                                         {"<|im_end|>", &ids->im_end},
                                                         {"user", &ids->user},
                                                         {"assistant", &ids->assistant}};
    for (const auto & [piece, id] : pieces) {
        *id = vocab.find(piece);
        if (*id < 0) return log_load_error(kName, "chat-template piece \"%s\" not in tokenizer", piece);
    }
    return SORNAK_STATUS_OK;
}

// Encodes into a local list first, so a failed encode leaves the ids already in *out as they were.
sornak_status append_encoded(const Tokenizer & vocab, const char * text, std::vector<int32_t> * out) {
    std::vector<int32_t> ids;
    const sornak_status st = vocab.encode(text, &ids);
    if (st == SORNAK_STATUS_OK) out->insert(out->end(), ids.begin(), ids.end());
    return st;
}

// The prompt around the audio, tokenized once: a run only joins the id lists.
sornak_status encode_chat_template(CanaryQwenModel & m) {
    if (!m.vocab.can_encode())
        return log_load_error(kName, "tokenizer has no BPE encoder — cannot tokenize chat template at load time");
    // The turn markers are inserted as single ids and only the plain text between them goes
    // through the encoder, so the result does not depend on how the encoder treats marker strings.
    m.prefix_ids = {m.chat_ids.im_start};
    sornak_status st = append_encoded(m.vocab, "user\nTranscribe the following: ", &m.prefix_ids);
    if (st != SORNAK_STATUS_OK) {
        log_message(kLogError, "canary_qwen: prefix BPE encode failed");
        return st;
    }
    // The suffix closes the user turn and opens the assistant's: im_end, a newline, im_start, then
    // "assistant\n". The prompt therefore stops exactly where the model's answer begins, and the
    // prefill's last row predicts its first token.
    m.suffix_ids = {m.chat_ids.im_end};
    if ((st = append_encoded(m.vocab, "\n", &m.suffix_ids)) != SORNAK_STATUS_OK) return st;
    m.suffix_ids.push_back(m.chat_ids.im_start);
    return append_encoded(m.vocab, "assistant\n", &m.suffix_ids);
}

// Collects the address of the handle together with the tensor it holds now, so a promotion can
// redirect the handle in the weights struct. Null slots, such as weights the file does not have,
// and tensors of another type are passed over, so the callers can list every candidate.
void of_type(std::initializer_list<ggml_tensor **> slots, ggml_type type, std::vector<PromotionEntry> * out) {
    for (ggml_tensor ** slot : slots)
        if (*slot && (*slot)->type == type) out->emplace_back(slot, *slot);
}

// Applies on every primary back end, unlike the BF16 promotion below. The entries point into the
// blocks vector, so it must not be resized before promote_to_f32 returns.
sornak_status promote_conv_f16(CanaryQwenModel & m) {
    std::vector<PromotionEntry> entries;
    for (fastconformer::EncoderBlockWeights & b : m.weights.encoder.blocks)
        of_type({&b.layer.pointwise1_w, &b.layer.depthwise_w, &b.layer.pointwise2_w}, GGML_TYPE_F16, &entries);
    const PromotionTexts texts{kName, "conv F16->F32", "f16", "conv", "F16 conv weights to F32"};
    return promote_to_f32(m.backends.primary, GGML_TYPE_F16, entries, texts, &m.conv);
}

sornak_status promote_linear_bf16(CanaryQwenModel & m) {
    // With any other primary back end the BF16 matrices stay as the file stores them.
    if (m.backends.primary_kind != kBackendCpu) return SORNAK_STATUS_OK;
    CanaryQwenWeights & w = m.weights;
    std::vector<PromotionEntry> entries;
    of_type({&w.encoder.pre_encode.out_w}, GGML_TYPE_BF16, &entries);
    for (fastconformer::EncoderBlockWeights & b : w.encoder.blocks) {
        ConformerBlockWeights & l = b.layer;
        of_type({&l.ff1_linear1_w, &l.ff1_linear2_w, &l.linear_q_w, &l.linear_k_w, &l.linear_v_w, &l.linear_out_w,
                 &l.linear_pos_w, &l.ff2_linear1_w, &l.ff2_linear2_w},
                GGML_TYPE_BF16, &entries);
    }
    // token_embd is both the embedding table and, with tied embeddings, the output projection, so
    // this one entry covers both uses.
    of_type({&w.proj_w, &w.token_embd}, GGML_TYPE_BF16, &entries);
    for (DecoderBlockWeights & b : w.blocks)
        of_type({&b.lm.wq, &b.lm.wk, &b.lm.wv, &b.lm.wo, &b.gate, &b.up, &b.lm.down}, GGML_TYPE_BF16, &entries);
    const PromotionTexts texts{kName, "BF16→F32 linear", "bf16", "linear",
                               "BF16 linear weights to F32 for CPU backend"};
    return promote_to_f32(m.backends.primary, GGML_TYPE_BF16, entries, texts, &m.linear);
}

// Runs after the promotions, so it packs the gate and up matrices the blocks refer to by then, F32
// copies included.
sornak_status pack_decoder(CanaryQwenModel & m) {
    const CanaryQwenHParams & hp = m.hparams;
    return pack_block_gate_up(m.backends.primary, hp.hidden_size, hp.intermediate_size, m.weights.blocks, &m.packed,
                              kName);
}

// Metadata comes first and tensors last: a file with an unusable tokenizer, chat template or front
// end is refused before any weight is placed on a back end. Inside the first half, the
// hyper-parameters must precede the vocabulary check, which compares against them, and the chat
// pieces must precede the template.
sornak_status load_model(const LoadContext & ctx, const sornak_model_load_params & params, CanaryQwenModel & m) {
    const gguf_context * meta = ctx.gguf();
    sornak_status st = load_head(
        ctx, kDefaultVariant, [&] { set_capabilities(m); }, m, m.vocab);
    if (st == SORNAK_STATUS_OK) st = load_hparams(meta, &m.hparams);
    if (st != SORNAK_STATUS_OK) return st;
    m.caps.max_audio_ms = max_audio_ms(m.hparams);
    set_decoding_budget(m);
    if ((st = check_vocabulary(m)) != SORNAK_STATUS_OK) return st;
    if ((st = lookup_chat_pieces(m.vocab, &m.chat_ids)) != SORNAK_STATUS_OK) return st;
    if ((st = encode_chat_template(m)) != SORNAK_STATUS_OK) return st;
    // The front end's own checks keep a zero hop or a window longer than the FFT out of it.
    if ((st = build_mel_frontend(ctx, mel_config(m.hparams), kName, &m.frontend)) != SORNAK_STATUS_OK) return st;

    // The first field is no_alloc: the open creates tensor descriptions in m.weight_ctx without
    // reading their data, which place_weights deals with after the handles are bound.
    gguf_init_params open{true, &m.weight_ctx};
    // Only the GGUF header object is freed when this goes out of scope. The tensor descriptions
    // belong to m.weight_ctx, so the bound handles outlive it.
    const gguf_context_ptr file(gguf_init_from_file(ctx.path.c_str(), open));
    if (!file) {
        log_message(kLogError, "canary_qwen: cannot read the tensor descriptions of %s", ctx.path.c_str());
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    const CanaryQwenHParams & hp = m.hparams;
    if ((st = bind_weights(m.weight_ctx, hp, &m.weights)) != SORNAK_STATUS_OK) return st;
    st = place_weights(ctx, params, kName, file.get(), m);
    if (st != SORNAK_STATUS_OK) return st;

    // The steps from here derive new tensors from weight data, so they need place_weights to have
    // succeeded. The folded norms go to the last back end of the list, which is the CPU one.
    st = fastconformer::fold_conv_batch_norm(m.weights.encoder.blocks, hp.enc_d_model, m.backends.backends.back(),
                                             &m.bn);
    if (st == SORNAK_STATUS_OK) st = promote_conv_f16(m);
    if (st == SORNAK_STATUS_OK) st = promote_linear_bf16(m);
    if (st == SORNAK_STATUS_OK) st = pack_decoder(m);
    return st;
}

}  // namespace

CanaryQwenModel::CanaryQwenModel() { descriptor = &arch_ops; }

// Takes no value from the file, so load_head can call it before the hyper-parameters are read;
// max_audio_ms is filled in later.
void set_capabilities(CanaryQwenModel & m) {
    m.caps.sample_rate = 16000;
    m.caps.translate = false;
    m.caps.timestamps = SORNAK_TIMESTAMPS_NONE;
    m.features = kFeatureRecogniser;
}

// With 40960 positions, 32 + 256 = 288 are held back and 40672 remain for audio, one per encoder
// frame. At 80 ms a frame that is 3253760 ms, about 54 minutes.
uint64_t max_audio_ms(const CanaryQwenHParams & hp) {
    constexpr int32_t reserve = kReservedPositions + kMinGenerationBudget;
    if (hp.max_position_embeddings <= reserve || hp.subsampling_factor <= 0 || hp.hop_length <= 0 ||
        hp.sample_rate <= 0)
        return 0;
    // Multiplies everything before the single division, so rounding happens once. The product
    // needs 64 bits: 8 * 40672 * 160 * 1000 is about 52 billion. The casts to unsigned are sound
    // because the guard above has ruled out values that are not positive.
    return static_cast<uint64_t>(hp.subsampling_factor) * static_cast<uint64_t>(hp.max_position_embeddings - reserve) *
           static_cast<uint64_t>(hp.hop_length) * 1000u / static_cast<uint64_t>(hp.sample_rate);
}

sornak_status load(const LoadContext * ctx, const sornak_model_load_params * params, sornak_model ** out) {
    return load_model_timed<CanaryQwenModel>(ctx, params, out, load_model);
}

}  // namespace sornak::canary_qwen
