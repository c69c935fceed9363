// The whisper load hook: hyper-parameters, tokenizer, front end, weights on the chosen back ends,
// capabilities and the language-token table.
#include <ggml-cpp.h>
#include <gguf.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "arch/whisper/model.h"
#include "core/gguf_meta.h"
#include "core/log.h"
#include "model/arch_descriptors.h"
#include "model/load_context.h"
#include "model/load_model_timed.h"
#include "model/load_steps.h"

namespace sornak::whisper {
namespace {

// Fills a WhisperModel from a GGUF file. load hands load_model to the shared loading template;
// load_model reads and checks the metadata, reopens the file for its tensors, picks the back ends
// and stores the weights, and last reads the capabilities that decide how the language tables are
// built. make_mel_frontend and set_capabilities also serve the legacy loader, so a change to them
// affects both paths.
constexpr const char * kName = "whisper";
constexpr uint16_t kArchitectureBits = 0xF;

// The file's own filter bank and window, when it has them.
sornak_status read_frontend_tables(const LoadContext & ctx, const WhisperHparams & hp, std::vector<float> * bank,
                                   std::vector<float> * window) {
    // Widened before multiplying, so the product cannot overflow an int32. 80 bands with an n_fft
    // of 400 expect 80 * 201 = 16080 values.
    const uint64_t bank_size =
        static_cast<uint64_t>(hp.frontend_num_mels) * static_cast<uint64_t>(hp.frontend_n_fft / 2 + 1);
    int got = read_f32_tensor(ctx.gguf(), &ctx, "frontend.mel_filterbank", bank_size, kName, bank);
    // An absent table is accepted; any other result but success refuses the file.
    if (got != kReadF32Ok && got != kReadF32Absent) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    got = read_f32_tensor(ctx.gguf(), &ctx, "frontend.window", static_cast<uint64_t>(hp.frontend_n_fft), kName, window);
    return got == kReadF32Ok || got == kReadF32Absent ? SORNAK_STATUS_OK : SORNAK_STATUS_GGUF_LOAD_ERROR;
}

// The end of text the runs stop on indexes the logits like any control token.
sornak_status check_end_of_text(const WhisperModel & m) {
    // Ids count from 0, so with 51865 tokens the last one accepted is 51864.
    if (m.vocab.eos_id < m.hparams.decoder_vocab_size) return SORNAK_STATUS_OK;
    log_message(kLogError, "whisper: tokenizer eos_token_id (%d) is outside the vocabulary (%d tokens)", m.vocab.eos_id,
                m.hparams.decoder_vocab_size);
    return SORNAK_STATUS_GGUF_LOAD_ERROR;
}

// Needs m.languages and the final caps.lang_detect, so it runs after read_capability_keys. With
// detection on, codes and ids are filled in pairs. With it off only the codes are kept, and a
// language without a token is no error.
sornak_status fill_language_tables(WhisperModel & m) {
    m.language_codes.clear();
    m.language_token_ids.clear();
    for (const std::string & code : m.languages) {
        if (code.empty()) continue;
        m.language_codes.push_back(code);
        if (!m.caps.lang_detect) continue;
        const std::string token = "<|" + code + "|>";
        const int32_t id = m.vocab.find(token);
        if (id < 0) {
            log_message(kLogError, "whisper: language '%s' has no '%s' token in tokenizer vocab", code.c_str(),
                        token.c_str());
            return SORNAK_STATUS_GGUF_LOAD_ERROR;
        }
        // A tokenizer may list more pieces than the decoder has embedding rows.
        if (id >= m.hparams.decoder_vocab_size) {
            log_message(kLogError, "whisper: language token '%s' (%d) is outside the vocabulary (%d tokens)",
                        token.c_str(), id, m.hparams.decoder_vocab_size);
            return SORNAK_STATUS_GGUF_LOAD_ERROR;
        }
        m.language_token_ids.push_back(id);
    }
    return SORNAK_STATUS_OK;
}

sornak_status load_model(const LoadContext & ctx, const sornak_model_load_params & params, WhisperModel & m) {
    const gguf_context * meta = ctx.gguf();
    m.variant = ctx.variant.empty() ? kName : ctx.variant;
    m.backend_name.clear();
    sornak_status st = load_hparams(meta, &m.hparams);
    if (st == SORNAK_STATUS_OK) st = load_vocabulary(meta, kName, m.vocab);
    if (st != SORNAK_STATUS_OK) return st;
    // Whatever pre-tokenizer name the file gives, the model goes on with "gpt2".
    if (m.vocab.pre != "gpt2") m.vocab.pre = "gpt2";
    if ((st = check_end_of_text(m)) != SORNAK_STATUS_OK) return st;

    std::vector<float> bank, window;
    if ((st = read_frontend_tables(ctx, m.hparams, &bank, &window)) != SORNAK_STATUS_OK) return st;
    if ((st = make_mel_frontend(m.hparams, std::move(bank), std::move(window), &m.frontend)) != SORNAK_STATUS_OK)
        return st;

    // With no_alloc true, reopening creates the tensor descriptors in m.weight_ctx without their
    // data. That context stays with the model, while the gguf handle is freed on return, after
    // store_weights has used it.
    gguf_init_params open{true, &m.weight_ctx};
    const gguf_context_ptr file(gguf_init_from_file(ctx.path.c_str(), open));
    if (!file) return log_load_error(kName, "cannot reopen the file for its tensors");
    if ((st = bind_weights(m.weight_ctx, m.hparams, &m.weights)) != SORNAK_STATUS_OK) return st;
    st = select_backends(params.backend_request, params.device, kName, &m.backends);
    if (st != SORNAK_STATUS_OK) return st;
    m.backend_name = ggml_backend_name(m.backends.primary);
    m.primary_backend = m.backends.primary;
    st = store_weights(&ctx, file.get(), m.weight_ctx, &m.backends, &params, kName, &m.storage);
    if (st != SORNAK_STATUS_OK) return st;

    // Has to precede read_capability_keys: run later, it would switch detection and translation
    // back on over what the file says.
    set_capabilities(m);
    m.set_languages({});
    if ((st = read_capability_keys(meta, kName, m)) != SORNAK_STATUS_OK) return st;
    return fill_language_tables(m);
}

}  // namespace

// Set on construction, so neither loader has to do it.
WhisperModel::WhisperModel() { descriptor = &arch_ops; }

// *out is set only once the configuration has passed mel_config_problem; on failure it is left as
// it was.
sornak_status make_mel_frontend(const WhisperHparams & hp, std::vector<float> && filterbank,
                                std::vector<float> && window, std::optional<MelFrontend> * out) {
    if (hp.frontend_normalize != "whisper_logmel" && hp.frontend_normalize != "per_utterance") {
        log_message(kLogError, "whisper: unsupported fe_normalize='%s'", hp.frontend_normalize.c_str());
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    MelConfig c;
    c.sample_rate = hp.frontend_sample_rate;
    c.n_mels = hp.frontend_num_mels;
    c.n_fft = hp.frontend_n_fft;
    c.win_length = hp.frontend_win_length;
    c.hop_length = hp.frontend_hop_length;
    c.pre_emphasis = hp.frontend_pre_emphasis;
    c.f_min = hp.frontend_f_min;
    c.f_max = hp.frontend_f_max;
    c.pad_mode = hp.frontend_pad_mode;
    c.window = hp.frontend_window;
    // Both accepted names lead to this one value, so the front end does not see which of them the
    // file gave.
    c.normalize = "per_utterance";
    c.mel_filterbank = std::move(filterbank);
    c.window_values = std::move(window);
    if (const std::string problem = mel_config_problem(c); !problem.empty())
        return log_load_error(kName, "%s", problem.c_str());
    out->emplace(c);
    return SORNAK_STATUS_OK;
}

// Sets the widest capabilities, which callers then narrow, as fill_languages does for English-only
// files. Feature bits are or-ed in, so those set earlier survive.
void set_capabilities(WhisperModel & m) {
    m.caps.sample_rate = kSampleRate;
    m.caps.timestamps = SORNAK_TIMESTAMPS_SEGMENT;
    m.caps.lang_detect = true;
    m.caps.translate = true;
    m.features |= kArchitectureBits | SORNAK_FEATURE_VOCABULARY | SORNAK_FEATURE_CONTEXT_PROMPT |
                  SORNAK_FEATURE_TRANSCRIPT_PREFIX;
}

sornak_status load(const LoadContext * ctx, const sornak_model_load_params * params, sornak_model ** out) {
    return load_model_timed<WhisperModel>(ctx, params, out, load_model);
}

}  // namespace sornak::whisper
