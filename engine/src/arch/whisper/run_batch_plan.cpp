/*
 * Works out everything a batch has in common before decoding starts, and gives up on the shared
 * path as soon as one request setting cannot be met. The options are read first, because the
 * language and prompt steps both take their input from the half-filled plan. The prompt goes
 * through the same helpers a single window uses, with the window marked as the first.
 */
#include "arch/whisper/run_batch_plan.h"

#include <string>

#include "arch/whisper/model.h"
#include "arch/whisper/run_options.h"
#include "arch/whisper/run_plan.h"

namespace sornak::whisper {
namespace {

// The language and task tokens, as the single run resolves them; false where it would refuse.
bool resolve_language(const WhisperModel & model, const sornak_run_params & params, BatchPlan * plan) {
    const bool has_language = params.language && *params.language;
    // Without detection the model has no tokens to choose, so both ids stay -1 and only
    // transcription with no language or "en" passes.
    if (!plan->lang_detect)
        return params.task != SORNAK_TASK_TRANSLATE && (!has_language || std::string(params.language) == "en");
    const WhisperHparams & hp = model.hparams;
    plan->task_token = params.task == SORNAK_TASK_TRANSLATE ? hp.translate_token_id : hp.transcribe_token_id;
    if (plan->task_token < 0) return false;
    if (!has_language) return true;
    plan->language_token = language_token(model, params.language);
    return plan->language_token >= 0;
}

// The first window's prompt of the single run; false where the single run would refuse it.
bool resolve_prompt(const WhisperModel & model, const sornak_run_params & params, BatchPlan * plan) {
    const sornak_whisper_run_ext & o = plan->options;
    const int32_t sop = start_of_prev(model);
    const bool wants_prompt = (o.prompt_tokens && o.n_prompt_tokens != 0) || (o.initial_prompt && *o.initial_prompt) ||
                              o.condition_on_prev_tokens;
    // Prompt ids are placed behind the start-of-previous token, so any wish for a prompt fails
    // when the model has none.
    if (sop < 0 && wants_prompt) return false;
    const int32_t n_text_ctx = model.hparams.decoder_max_target_positions;
    const int32_t budget = prompt_budget(o, n_text_ctx);
    std::vector<int32_t> ext_prompt, prompt;
    if (extension_prompt(model, o, sop, &ext_prompt) != SORNAK_STATUS_OK) return false;
    if (decoder_prompt(model, params, ext_prompt, sop, budget, &prompt) != SORNAK_STATUS_OK) return false;
    std::vector<std::vector<int32_t>> history;
    // In first-segment mode the prompt stands in as the first history entry, so a conditioned
    // window finds it there. In all-segments mode history stays empty and window_prompt takes the
    // prompt directly.
    if (o.prompt_condition == SORNAK_WHISPER_PROMPT_FIRST_SEGMENT && !prompt.empty()) history.push_back(prompt);
    WindowPromptInputs in;
    in.conditioned = o.condition_on_prev_tokens;
    in.first_window = true;
    in.all_segments = o.prompt_condition == SORNAK_WHISPER_PROMPT_ALL_SEGMENTS;
    in.sop = sop;
    in.budget = budget;
    in.prompt = &prompt;
    in.history = &history;
    // Timestamp ids start right after the no-timestamps token.
    in.ts_begin = model.hparams.no_timestamps_token_id + 1;
    in.n_vocab = model.hparams.decoder_vocab_size;
    plan->prompt = window_prompt(in);
    return true;
}

}  // namespace

bool plan_batch(const WhisperModel & model, const sornak_run_params * params, BatchPlan * out) {
    sornak_run_params defaults;
    sornak_run_params_init(&defaults);
    const sornak_run_params & p = params ? *params : defaults;
    BatchPlan plan;
    plan.options = run_options(params);
    plan.want_ts = p.timestamps == SORNAK_TIMESTAMPS_AUTO || p.timestamps == SORNAK_TIMESTAMPS_SEGMENT;
    plan.lang_detect = model.caps.lang_detect;
    // A refusal returns before *out is written, so the caller's plan stays as it was.
    if (!resolve_language(model, p, &plan) || !resolve_prompt(model, p, &plan)) return false;
    plan.ladder = temperature_ladder(plan.options);
    plan.max_initial = max_initial_index(plan.options.max_initial_timestamp);
    // A seed of 0 counts as not given and keeps the default.
    if (plan.options.seed != 0) plan.seed = plan.options.seed;
    *out = std::move(plan);
    return true;
}

}  // namespace sornak::whisper
