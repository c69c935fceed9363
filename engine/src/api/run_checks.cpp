/*
 * Decides whether a run's parameters fit the model, and trims those the model would not use.
 * Control goes through the validating functions first, which change nothing and stop at the first
 * failure, then through the warnings, and last through normalize_prompting, which edits the run's
 * private copy. That order matters: the last step relies on the vocabulary having been checked for
 * null entries. The functions use the model without testing it, so run_impl calls them only when
 * the session has one.
 */
#include <cstdio>
#include <cstring>

#include "api/run.h"
#include "core/log.h"
#include "model/model.h"
#include "model/session.h"
#include "text/prompting.h"

namespace sornak {
namespace {

// A timestamp kind's level: what a model declares, or what a request needs. AUTO and unknown
// kinds are -1 (a request for AUTO is never checked).
int timestamp_level(int32_t kind) {
    switch (kind) {
        case SORNAK_TIMESTAMPS_NONE:
            return 0;
        case SORNAK_TIMESTAMPS_SEGMENT:
            return 1;
        case SORNAK_TIMESTAMPS_WORD:
            return 2;
        case SORNAK_TIMESTAMPS_TOKEN:
            return 3;
        default:
            return -1;
    }
}

// The cast turns a negative value into a very large one, so a single comparison covers both ends
// of the range: -1 becomes 4294967295.
bool above(int32_t value, uint32_t max) { return static_cast<uint32_t>(value) > max; }

bool non_empty(const char * text) { return text && *text; }

bool has_feature(const sornak_model * model, uint16_t feature) { return (model->features & feature) != 0; }

// A declared list holds the code (exact bytes); entries may be null.
bool declares(const char * const * list, int32_t count, const char * code) {
    // A zero or negative count skips the loop and declares nothing.
    for (int32_t i = 0; i < count; ++i)
        if (list[i] && std::strcmp(list[i], code) == 0) return true;
    return false;
}

// A model without a list has stated no limits, so the language checks are skipped for it instead
// of failing.
bool has_list(const char * const * list, int32_t count) { return list && count >= 1; }

// Yields printable text even without a descriptor or a name, because the result goes straight into
// a %s.
const char * arch_name(const sornak_model * model) {
    return model->descriptor && non_empty(model->descriptor->name) ? model->descriptor->name : "(unknown)";
}

// Zero would also read as OFF, so the caller has to skip unset toggles first.
const char * toggle_text(int32_t value) { return value == SORNAK_TOGGLE_ON ? "ON" : "OFF"; }

// Hands back the status it was given, so a check can log and return in one statement.
sornak_status prompting_refusal(sornak_status status, const char * reason) {
    log_message(kLogError, "sornak_run: %s", reason);
    return status;
}

}  // namespace

sornak_status validate_run_params(const sornak_session * session, const sornak_run_params & copy) {
    const sornak_model * model = session->model;
    if (above(copy.task, SORNAK_TASK_INSTRUCT) || above(copy.timestamps, SORNAK_TIMESTAMPS_TOKEN) ||
        above(copy.pnc, SORNAK_TOGGLE_ON) || above(copy.itn, SORNAK_TOGGLE_ON) || above(copy.diarize, SORNAK_TOGGLE_ON))
        return SORNAK_STATUS_INVALID_ARGUMENT;

    // Levels are compared, so a finer model serves coarser requests: one that declares WORD, 2,
    // accepts SEGMENT, 1, and refuses TOKEN, 3. A model whose declared kind maps to -1 refuses
    // even NONE, since 0 is greater than -1.
    if (copy.timestamps != SORNAK_TIMESTAMPS_AUTO &&
        timestamp_level(copy.timestamps) > timestamp_level(model->caps.timestamps))
        return SORNAK_STATUS_UNSUPPORTED_TIMESTAMPS;

    const sornak_capabilities & caps = model->caps;
    // A null language passes, as there is nothing to compare. An empty string is not null and has
    // to be in the list like any other code.
    if (copy.language && has_list(caps.languages, caps.n_languages) &&
        !declares(caps.languages, caps.n_languages, copy.language))
        return SORNAK_STATUS_UNSUPPORTED_LANGUAGE;

    // The target language is compared with the model's list for this task alone.
    if (copy.task == SORNAK_TASK_TRANSLATE) {
        if (copy.target_language && has_list(caps.target_languages, caps.n_target_languages) &&
            !declares(caps.target_languages, caps.n_target_languages, copy.target_language))
            return SORNAK_STATUS_UNSUPPORTED_LANGUAGE;
        // Both languages can be declared and the pair still not be served, so the combination is
        // tested separately, and just when both are given.
        if (copy.language && copy.target_language && !model->supports_pair(copy.language, copy.target_language))
            return SORNAK_STATUS_UNSUPPORTED_LANGUAGE;
    }
    return validate_prompting(model, copy);
}

sornak_status validate_prompting(const sornak_model * model, const sornak_run_params & copy) {
    // A zero count passes with or without an array; a negative count is refused in both cases.
    if (copy.n_vocabulary < 0 || (copy.n_vocabulary > 0 && !copy.vocabulary))
        return prompting_refusal(SORNAK_STATUS_INVALID_ARGUMENT, "vocabulary is NULL or n_vocabulary is negative");
    // normalize_prompting later hands the entries to reject_control_tokens, so nulls have to be
    // caught here.
    for (int32_t i = 0; i < copy.n_vocabulary; ++i)
        if (!copy.vocabulary[i])
            return prompting_refusal(SORNAK_STATUS_INVALID_ARGUMENT, "vocabulary has a NULL entry");

    // Outside the instruct task the prefix is the one input that can still be refused; an
    // unsupported prompt is not an error and is dropped later with a warning.
    if (copy.task != SORNAK_TASK_INSTRUCT) {
        if (non_empty(copy.transcript_prefix) && !has_feature(model, SORNAK_FEATURE_TRANSCRIPT_PREFIX))
            return prompting_refusal(SORNAK_STATUS_INVALID_ARGUMENT,
                                     "this model does not support a transcript prefix "
                                     "(SORNAK_FEATURE_TRANSCRIPT_PREFIX)");
        return SORNAK_STATUS_OK;
    }
    if (!has_feature(model, SORNAK_FEATURE_INSTRUCT))
        return prompting_refusal(SORNAK_STATUS_UNSUPPORTED_TASK,
                                 "this model does not support SORNAK_TASK_INSTRUCT (SORNAK_FEATURE_INSTRUCT)");
    if (!non_empty(copy.prompt))
        return prompting_refusal(SORNAK_STATUS_INVALID_ARGUMENT, "SORNAK_TASK_INSTRUCT requires a non-empty prompt");
    if (copy.target_language)
        return prompting_refusal(SORNAK_STATUS_INVALID_ARGUMENT,
                                 "SORNAK_TASK_INSTRUCT does not take a target_language");
    // Relies on NONE and AUTO being numbered below SEGMENT.
    if (copy.timestamps >= SORNAK_TIMESTAMPS_SEGMENT)
        return prompting_refusal(SORNAK_STATUS_INVALID_ARGUMENT,
                                 "SORNAK_TASK_INSTRUCT supports timestamps NONE or AUTO only");
    if (non_empty(copy.transcript_prefix))
        return prompting_refusal(SORNAK_STATUS_INVALID_ARGUMENT,
                                 "a transcript prefix is not supported with SORNAK_TASK_INSTRUCT");
    return SORNAK_STATUS_OK;
}

void warn_uncontrollable_features(const sornak_model * model, const sornak_run_params & copy) {
    struct Control {
        int32_t value;
        uint16_t feature;
        const char * name;        // as in the request
        const char * control;     // what the model cannot control
        const char * feature_id;  // the feature's name for the pre-check
    };
    // Adding another toggle to the warnings takes one more row here.
    const Control controls[] = {
        {copy.pnc, SORNAK_FEATURE_PNC, "pnc", "pnc control", "SORNAK_FEATURE_PNC"},
        {copy.itn, SORNAK_FEATURE_ITN, "itn", "itn control", "SORNAK_FEATURE_ITN"},
        {copy.diarize, SORNAK_FEATURE_DIARIZATION, "diarize", "diarization control", "SORNAK_FEATURE_DIARIZATION"},
    };
    const char * variant = model->variant.empty() ? "(unknown)" : model->variant.c_str();
    for (const Control & c : controls) {
        // Zero means the caller left the toggle unset, so there is no request to warn about.
        if (c.value == 0 || has_feature(model, c.feature)) continue;
        char line[512];
        // snprintf cuts a long line to fit the buffer and still terminates it, so long model names
        // cannot overrun it.
        std::snprintf(line, sizeof line,
                      "sornak_run: caller requested %s=%s but model '%s' (variant '%s') does not support %s; output "
                      "will use the model's default behavior. Use sornak_model_supports(model, %s) to pre-check.",
                      c.name, toggle_text(c.value), arch_name(model), variant, c.control, c.feature_id);
        // The finished line is passed as an argument, so a percent sign in a model's name is not
        // taken as a format.
        log_message(kLogWarning, "%s", line);
    }
}

sornak_status normalize_prompting(const sornak_model * model, sornak_run_params * copy) {
    if (copy->n_vocabulary > 0 && !has_feature(model, SORNAK_FEATURE_VOCABULARY)) {
        log_message(kLogWarning,
                    "sornak_run: model '%s' does not support vocabulary; ignoring %d term(s). Use "
                    "sornak_model_supports(model, SORNAK_FEATURE_VOCABULARY) to pre-check.",
                    arch_name(model), copy->n_vocabulary);
        copy->vocabulary = nullptr;
        // The count has to go with the pointer, because the loop further down is bounded by the
        // count alone.
        copy->n_vocabulary = 0;
    }
    // Comes before the next test, so an empty prompt disappears without a warning.
    if (copy->prompt && !*copy->prompt) copy->prompt = nullptr;
    // The instruct task is exempt because there the prompt is required and validate_prompting has
    // already found it non-empty.
    if (copy->prompt && copy->task != SORNAK_TASK_INSTRUCT && !has_feature(model, SORNAK_FEATURE_CONTEXT_PROMPT)) {
        log_message(kLogWarning,
                    "sornak_run: model '%s' has no context-prompt slot; ignoring prompt. Use "
                    "sornak_model_supports(model, SORNAK_FEATURE_CONTEXT_PROMPT) to pre-check, or "
                    "SORNAK_TASK_INSTRUCT on models with SORNAK_FEATURE_INSTRUCT.",
                    arch_name(model));
        copy->prompt = nullptr;
    }
    if (copy->transcript_prefix && !*copy->transcript_prefix) copy->transcript_prefix = nullptr;

    const Tokenizer * tok = model->tokenizer();
    // Without a tokenizer there is nothing to check the texts against, so they go on as they are.
    if (!tok) return SORNAK_STATUS_OK;
    // Runs after the dropping above, so control tokens in a vocabulary the model ignores lead to a
    // warning, not a refusal.
    for (int32_t i = 0; i < copy->n_vocabulary; ++i) {
        const sornak_status st = reject_control_tokens(*tok, copy->vocabulary[i], "vocabulary");
        if (st != SORNAK_STATUS_OK) return st;
    }
    if (copy->prompt) {
        const sornak_status st = reject_control_tokens(*tok, copy->prompt, "prompt");
        if (st != SORNAK_STATUS_OK) return st;
    }
    if (copy->transcript_prefix) return reject_control_tokens(*tok, copy->transcript_prefix, "prefix");
    return SORNAK_STATUS_OK;
}

}  // namespace sornak
