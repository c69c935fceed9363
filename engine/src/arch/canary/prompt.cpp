/*
 * Turns a run's parameters into the token ids that open the decoder's sequence. resolve_request
 * settles languages, task and punctuation, check_request refuses what the model cannot serve, and
 * build_prompt lays out the ids for the model's prompt format, with an empty list as its sign of
 * failure. For "canary2" the caller first encodes the transcript prefix and passes its ids in.
 * validate_run repeats the prefix encoding and the length check on its own, so its choice of
 * language and its token count must stay in step with resolve_request and build_prompt_canary2.
 * Nothing here changes the model or the session.
 */
#include "arch/canary/prompt.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "arch/canary/model.h"
#include "core/log.h"
#include "text/prompting.h"

namespace sornak::canary {
namespace {

// Stands in for the model's limit when the hyper-parameters give no max_position.
constexpr int32_t kDefaultContext = 1024;

// Negative means absent throughout the hyper-parameters, while 0 is an ordinary id and passes.
bool all_set(std::initializer_list<int32_t> ids) {
    return std::all_of(ids.begin(), ids.end(), [](int32_t id) { return id >= 0; });
}

// Ids from the file's metadata or the prefix that the embedding lookup could not serve.
bool within_vocabulary(const CanaryHParams & hp, const std::vector<int32_t> & ids) {
    // An empty list passes, so a prompt that could not be built stays empty without a second
    // message.
    for (int32_t id : ids) {
        if (id < 0 || id >= hp.vocab_size) {
            log_message(kLogError, "canary run: prompt token id %d is outside the %d-token vocabulary", id,
                        hp.vocab_size);
            return false;
        }
    }
    return true;
}

}  // namespace

// Null parameters give an English transcription with punctuation. Missing language tokens are not
// refused here: they leave -1 in the ids for check_request to report.
PromptRequest resolve_request(const CanaryHParams & hp, const sornak_run_params * params) {
    PromptRequest r;
    r.source = params && params->language ? params->language : "en";
    r.translate = params && params->task == SORNAK_TASK_TRANSLATE;
    // A target language given without the translate task is ignored, and translating without one
    // makes the target equal to the source.
    r.target = r.translate && params->target_language ? params->target_language : r.source;
    // Punctuation is on unless switched off explicitly; any other toggle value counts as on.
    r.pnc = !params || params->pnc != SORNAK_TOGGLE_OFF;
    r.source_id = lang_token_id(hp, r.source.c_str());
    r.target_id = lang_token_id(hp, r.target.c_str());
    return r;
}

int32_t lang_token_id(const CanaryHParams & hp, const char * code) {
    if (!code) return -1;
    // Stopping at the shorter list keeps a code without an id from reading past the end. The
    // comparison is exact, so "EN" does not find "en".
    for (size_t i = 0; i < hp.lang_token_codes.size() && i < hp.lang_token_ids.size(); ++i) {
        if (hp.lang_token_codes[i] == code) return hp.lang_token_ids[i];
    }
    return -1;
}

bool pair_advertised(const CanaryHParams & hp, const char * source, const char * target) {
    if (hp.translation_pairs.empty()) return true;
    if (!source || !target || !*source || !*target) return false;
    // Direction counts: source "en" and target "de" look for "en>de", which a listed "de>en" does
    // not satisfy.
    const std::string pair = std::string(source) + ">" + target;
    return std::find(hp.translation_pairs.begin(), hp.translation_pairs.end(), pair) != hp.translation_pairs.end();
}

sornak_status encode_transcript_prefix(const CanaryModel & model, const char * prefix, const char * language,
                                       std::vector<int32_t> * out) {
    // Cleared before any return, so a missing prefix or an early error leaves no ids from a former
    // call.
    out->clear();
    if (!prefix || !*prefix) return SORNAK_STATUS_OK;
    // The prefix ids go straight into the decoder prompt, where a control token written in the
    // text would act as an instruction to the model.
    sornak_status st = reject_control_tokens(model.vocab, prefix, "prefix");
    if (st != SORNAK_STATUS_OK) return st;
    const CanaryHParams & hp = model.hparams;
    // These defaults stand for the whole vocabulary and are kept when it is shared by all
    // languages.
    int32_t start = 0, end = -1;
    if (!hp.single_sp) {
        int found = -1;
        // There is no break, so the last of several equal codes wins, whereas lang_token_id takes
        // the first.
        for (size_t i = 0; i < hp.lang_codes.size(); ++i) {
            if (language && hp.lang_codes[i] == language) found = static_cast<int>(i);
        }
        if (found < 0) {
            log_message(kLogError, "canary run: no tokenizer for prefix language '%s'", language ? language : "");
            return SORNAK_STATUS_UNSUPPORTED_LANGUAGE;
        }
        start = hp.lang_offsets[found];
        // The end is exclusive: offset 1000 and size 1024 give the ids 1000 to 2023.
        end = hp.lang_offsets[found] + hp.lang_sizes[found];
    }
    return model.vocab.encode_sentencepiece(prefix, out, start, end, !hp.single_sp);
}

std::vector<int32_t> build_prompt_canary(const CanaryHParams & hp, int32_t source_id, int32_t target_id,
                                         const char * task, bool pnc) {
    const bool translate_word = task && std::strcmp(task, "translate") == 0;
    // Differing languages mean translation even when the task word says otherwise: ids 5 and 6
    // with "asr" still get the translate token. A model without that token falls back to
    // transcription.
    const bool transcribe = (!translate_word && source_id == target_id) || hp.translate_id < 0;
    // A model without a transcribe token marks every task with its translate token.
    const int32_t task_id = transcribe && hp.transcribe_id >= 0 ? hp.transcribe_id : hp.translate_id;
    const int32_t pnc_token = pnc ? hp.pnc_id : hp.nopnc_id;
    // When the model has neither task token, task_id is -1 and the prompt is refused here.
    if (!all_set({source_id, target_id, hp.startoftranscript_id, task_id, pnc_token})) return {};
    return {hp.startoftranscript_id, source_id, task_id, target_id, pnc_token};
}

std::vector<int32_t> build_prompt_canary2(const CanaryModel & model, const CanaryHParams & hp, int32_t source_id,
                                          int32_t target_id, bool pnc, const std::vector<int32_t> & prefix_ids) {
    const int32_t emotion = model.vocab.find("<|emo:undefined|>");
    // Without a shared vocabulary the piece is not put in the prompt; the 0 only lets it pass the
    // check below.
    const int32_t space = hp.single_sp ? model.vocab.find("\xE2\x96\x81") : 0;
    const int32_t pnc_token = pnc ? hp.pnc_id : hp.nopnc_id;
    // No task token appears in this format: a translation shows only in the source and target ids
    // differing.
    if (!all_set({hp.startofcontext_id, hp.startoftranscript_id, source_id, target_id, emotion, space, pnc_token,
                  hp.noitn_id, hp.notimestamp_id, hp.nodiarize_id})) {
        return {};
    }
    std::vector<int32_t> ids;
    if (hp.single_sp) ids.push_back(space);
    // These nine ids, plus the space piece above, are what validate_run counts by hand; a change
    // here needs the same change there.
    ids.insert(ids.end(), {hp.startofcontext_id, hp.startoftranscript_id, emotion, source_id, target_id, pnc_token,
                           hp.noitn_id, hp.notimestamp_id, hp.nodiarize_id});
    ids.insert(ids.end(), prefix_ids.begin(), prefix_ids.end());
    return ids;
}

// With a max_position of 1024, an n_ctx of 512 gives 512, while 0 or 4096 gives 1024.
int32_t decoder_context(const CanaryHParams & hp, int32_t n_ctx) {
    const int32_t cap = hp.max_position < 1 ? kDefaultContext : hp.max_position;
    return n_ctx >= 1 && n_ctx <= cap ? n_ctx : cap;
}

sornak_status check_request(const CanaryModel & model, const PromptRequest & r, bool say) {
    const CanaryHParams & hp = model.hparams;
    const size_t n_langs = hp.lang_token_codes.size();
    if (r.source_id < 0) {
        if (say)
            log_message(kLogError, "canary run: source language '%s' has no token id (model supports %zu langs)",
                        r.source.c_str(), n_langs);
        return SORNAK_STATUS_UNSUPPORTED_LANGUAGE;
    }
    if (r.target_id < 0) {
        if (say)
            log_message(kLogError, "canary run: target language '%s' has no token id (model supports %zu langs)",
                        r.target.c_str(), n_langs);
        return SORNAK_STATUS_UNSUPPORTED_LANGUAGE;
    }
    // The pair list restricts translation only; a plain transcription is never looked up in it.
    if (r.translate && !pair_advertised(hp, r.source.c_str(), r.target.c_str())) {
        if (say)
            log_message(kLogError, "canary run: translation pair '%s>%s' is not advertised", r.source.c_str(),
                        r.target.c_str());
        return SORNAK_STATUS_UNSUPPORTED_LANGUAGE;
    }
    return SORNAK_STATUS_OK;
}

std::vector<int32_t> build_prompt(const CanaryModel & model, const PromptRequest & r,
                                  const std::vector<int32_t> & prefix_ids) {
    const CanaryHParams & hp = model.hparams;
    // An unknown prompt format matches neither branch and leaves the list empty, which callers
    // treat as a failed build.
    std::vector<int32_t> ids;
    if (hp.prompt_format == "canary2") {
        ids = build_prompt_canary2(model, hp, r.source_id, r.target_id, r.pnc, prefix_ids);
    } else if (hp.prompt_format == "canary") {
        ids = build_prompt_canary(hp, r.source_id, r.target_id, r.translate ? "translate" : "asr", r.pnc);
    }
    // Clearing turns an id outside the vocabulary into the same empty result as a missing token.
    if (!within_vocabulary(hp, ids)) ids.clear();
    return ids;
}

sornak_status validate_run(sornak_session * base, const sornak_run_params * params) {
    auto * session = dynamic_cast<CanarySession *>(base);
    const auto * model = session ? dynamic_cast<const CanaryModel *>(session->model) : nullptr;
    // Only "canary2" prompts carry a prefix, so there is nothing to check otherwise. A session or
    // model of another type passes as well and is refused by run.
    if (!model || !params || !params->transcript_prefix || model->hparams.prompt_format != "canary2")
        return SORNAK_STATUS_OK;
    const CanaryHParams & hp = model->hparams;
    // The same choice as the target in resolve_request; if they differed, the prefix checked here
    // would not be the one run encodes.
    const char * language = params->task == SORNAK_TASK_TRANSLATE && params->target_language
                                ? params->target_language
                                : (params->language ? params->language : "en");
    std::vector<int32_t> prefix_ids;
    const sornak_status st = encode_transcript_prefix(*model, params->transcript_prefix, language, &prefix_ids);
    if (st != SORNAK_STATUS_OK) return st;
    // Nine fixed tokens and the space piece of a shared vocabulary: a 20-token prefix then makes
    // 20 + 9 + 1 = 30.
    const int32_t length = static_cast<int32_t>(prefix_ids.size()) + 9 + (hp.single_sp ? 1 : 0);
    const int32_t context = decoder_context(hp, session->n_ctx);
    if (length > context) {
        log_message(kLogError,
                    "canary run: a %d-token decoder prompt does not fit the %d-token decoder context; shorten the "
                    "transcript prefix or raise sornak_session_params.n_ctx",
                    length, context);
        return SORNAK_STATUS_INVALID_ARGUMENT;
    }
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::canary
