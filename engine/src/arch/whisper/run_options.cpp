/*
 * Turns the caller's run parameters into checked options and prompt tokens. validate_run comes
 * first, because run_options copies the extension record without checking its tag or size. The
 * encoders share one rule: text from the caller may not yield an id at or above the end of text,
 * and when it does they empty their output and report an invalid argument.
 */
#include "arch/whisper/run_options.h"

#include <cstring>
#include <string>

#include "arch/whisper/model.h"
#include "arch/whisper/session.h"
#include "core/log.h"
#include "model/arch_descriptors.h"
#include "text/prompting.h"

namespace sornak::whisper {

namespace {

// Serves both as the size passed to the header check and as the length copied in run_options, so
// the copy stays within what was checked.
inline constexpr uint64_t kRunExtSize = sizeof(sornak_whisper_run_ext);

bool has_text(const char * text) { return text && *text; }

bool has_extension_prompt(const sornak_whisper_run_ext * ext) {
    return ext && ((ext->prompt_tokens && ext->n_prompt_tokens != 0) || has_text(ext->initial_prompt));
}

}  // namespace

int32_t end_of_text(const WhisperModel & model) {
    return model.vocab.eos_id >= 0 ? model.vocab.eos_id : kDefaultEndOfText;
}

int32_t start_of_prev(const WhisperModel & model) {
    if (model.hparams.prev_sot_token_id >= 0) return model.hparams.prev_sot_token_id;
    return model.vocab.find("<|startofprev|>");
}

// A given record replaces all defaults at once; fields are not merged. The copy is shallow, so its
// prompt pointers still refer to the caller's memory, which must outlive the use of the options.
sornak_whisper_run_ext run_options(const sornak_run_params * params) {
    sornak_whisper_run_ext options;
    sornak_whisper_run_ext_init(&options);
    // A longer record of a later version is read only as far as this one reaches.
    if (params && params->ext) std::memcpy(&options, params->ext, kRunExtSize);
    return options;
}

bool ext_supported(const sornak_model *, int kind, uint32_t tag) {
    return kind == SORNAK_EXT_KIND_RUN && tag == SORNAK_EXT_TAG_WHRN;
}

// Trimming before adding the space means "  hello " and "hello" give the same tokens. validate_run
// calls this too, to measure the prefix.
sornak_status encode_prefix(const WhisperModel & model, const char * prefix, std::vector<int32_t> * out) {
    out->clear();
    if (!prefix) return SORNAK_STATUS_OK;
    const std::string trimmed = trim_whitespace(prefix);
    if (trimmed.empty()) return SORNAK_STATUS_OK;
    const sornak_status st = encode_user_text(model.vocab, " " + trimmed, out, "prefix");
    if (st != SORNAK_STATUS_OK) return st;
    const int32_t eot = end_of_text(model);
    for (const int32_t id : *out) {
        // With the default end of text, 50256 is the last id that passes and 50257 is refused.
        if (id >= eot) {
            log_message(kLogError, "whisper run: prefix encodes to special token id %d", id);
            out->clear();
            return SORNAK_STATUS_INVALID_ARGUMENT;
        }
    }
    return SORNAK_STATUS_OK;
}

// The glossary comes first and the context after it. Terms "foo" and "bar" with the prompt " baz "
// give " Glossary: foo, bar" followed by " baz". Both parts are fitted into the one budget by
// build_prompt_tokens, and the id check below then covers the joined list.
sornak_status build_glossary_prompt(const WhisperModel & model, const sornak_run_params * params, int32_t budget,
                                    int32_t eot, std::vector<int32_t> * out) {
    out->clear();
    const std::string trimmed = trim_whitespace(params && params->prompt ? params->prompt : "");
    const std::string context = trimmed.empty() ? std::string() : " " + trimmed;
    const VocabJoiner joiner{" Glossary: ", ", ", ""};
    PromptTokens tokens;
    const sornak_status st = build_prompt_tokens(model.vocab, collect_vocabulary_terms(params), joiner, context, budget,
                                                 "whisper run", &tokens);
    if (st != SORNAK_STATUS_OK) return st;
    *out = std::move(tokens.vocab_ids);
    out->insert(out->end(), tokens.context_ids.begin(), tokens.context_ids.end());
    for (const int32_t id : *out) {
        if (id >= eot) {
            log_message(kLogError, "whisper run: prompting text encodes to special token id %d", id);
            out->clear();
            return SORNAK_STATUS_INVALID_ARGUMENT;
        }
    }
    return SORNAK_STATUS_OK;
}

sornak_status validate_run(sornak_session * session, const sornak_run_params * params) {
    const auto * ext = static_cast<const sornak_ext_header *>(params ? params->ext : nullptr);
    // This check has to pass before the record is read as the whisper type further down. Null
    // parameters end here with the result for a null header.
    const sornak_status st = sornak_ext_check(ext, SORNAK_EXT_TAG_WHRN, kRunExtSize);
    if (st != SORNAK_STATUS_OK || !params) return st;

    if (has_text(params->transcript_prefix)) {
        if (params->timestamps == SORNAK_TIMESTAMPS_SEGMENT) {
            log_message(kLogError,
                        "whisper run: a transcript prefix does not compose with segment timestamps; use NONE or AUTO");
            return SORNAK_STATUS_INVALID_ARGUMENT;
        }
        // The prefix can only be measured with the model's tokenizer, so a missing session or
        // another kind of model is an error here, but only when a prefix is given.
        const auto * model = session ? dynamic_cast<const WhisperModel *>(session->model) : nullptr;
        if (!model) return SORNAK_STATUS_INVALID_ARGUMENT;
        std::vector<int32_t> prefix;
        const sornak_status encoded = encode_prefix(*model, params->transcript_prefix, &prefix);
        if (encoded != SORNAK_STATUS_OK) return encoded;
        // The prefix must stay below half the decoder context: with 448 positions the limit is
        // 224, so 223 tokens pass and 224 fail.
        const int32_t limit = model->hparams.decoder_max_target_positions / 2;
        if (static_cast<int64_t>(prefix.size()) >= limit) {
            log_message(kLogError, "whisper run: transcript prefix is %zu tokens; the limit is %d", prefix.size(),
                        limit - 1);
            return SORNAK_STATUS_INVALID_ARGUMENT;
        }
    }

    const bool generic_prompting = params->n_vocabulary > 0 || has_text(params->prompt);
    // Refused because decoder_prompt uses the generic prompting whenever it is present and would
    // silently drop the extension's prompt.
    if (generic_prompting && has_extension_prompt(reinterpret_cast<const sornak_whisper_run_ext *>(ext))) {
        log_message(kLogError,
                    "whisper run: generic vocabulary/prompt cannot be combined with the whisper extension's "
                    "initial_prompt/prompt_tokens");
        return SORNAK_STATUS_INVALID_ARGUMENT;
    }
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::whisper
