/*
 * Holds the choices made around the decoder passes, as functions that keep no state between calls.
 * A prompt is built in three stages: extension_prompt checks or encodes the caller's ids,
 * decoder_prompt picks between them and the glossary and applies the budget, and window_prompt
 * joins the result with earlier windows. The remaining functions set the temperatures to try,
 * limit the first timestamp and judge a finished attempt.
 */
#include "arch/whisper/run_plan.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "arch/whisper/model.h"
#include "arch/whisper/run_options.h"
#include "arch/whisper/segments.h"
#include "arch/whisper/token_rules.h"
#include "core/log.h"

namespace sornak::whisper {

namespace {

// Timestamp tokens count in steps of 20 ms.
constexpr double kSecondsPerTimestamp = 0.02;

// Reads index 0 at once, so the caller must have made sure that the pointer is set and the count
// is not zero.
sornak_status check_prompt_tokens(const WhisperModel & model, const sornak_whisper_run_ext & options, int32_t sop,
                                  std::vector<int32_t> * out) {
    if (options.prompt_tokens[0] == sop) {
        log_message(kLogError,
                    "whisper run: prompt_tokens must not include <|startofprev|> (id %d) at index 0; the library "
                    "prepends it. See sornak_whisper_run_ext docs.",
                    sop);
        return SORNAK_STATUS_INVALID_ARGUMENT;
    }
    const int32_t n_vocab = model.hparams.decoder_vocab_size;
    out->assign(options.prompt_tokens, options.prompt_tokens + options.n_prompt_tokens);
    for (size_t i = 0; i < out->size(); ++i) {
        // The ids index the token embedding.
        if ((*out)[i] < 0 || (*out)[i] >= n_vocab) {
            log_message(kLogError, "whisper run: prompt_tokens[%zu] = %d is outside the vocabulary (%d tokens)", i,
                        (*out)[i], n_vocab);
            out->clear();
            return SORNAK_STATUS_INVALID_ARGUMENT;
        }
    }
    return SORNAK_STATUS_OK;
}

// Special tokens are looked for twice: first as written spans in the text, so that the message can
// name them, then among the encoded ids. Blank text succeeds and leaves the output as the caller
// cleared it.
sornak_status encode_initial_prompt(const WhisperModel & model, const char * initial_prompt,
                                    std::vector<int32_t> * out) {
    const std::string trimmed = trim_blanks(initial_prompt);
    if (trimmed.empty()) return SORNAK_STATUS_OK;
    const std::string text = " " + trimmed;
    const int32_t eot = end_of_text(model);
    for (size_t open = text.find("<|"); open != std::string::npos;) {
        const size_t close = text.find("|>", open + 2);
        if (close == std::string::npos) {
            // An opening mark without a closing one is ordinary text, so the search moves on by
            // one character.
            open = text.find("<|", open + 1);
            continue;
        }
        // In " a <|en|> b" the span opens at 3 and its closing mark is at 7, so 7 + 2 - 3 = 6
        // characters are taken: "<|en|>".
        const std::string span = text.substr(open, close + 2 - open);
        const int32_t id = model.vocab.find(span);
        // A span passes when its id is below the end of text; it is then encoded like any other
        // text.
        if (id >= eot) {
            log_message(kLogError, "whisper run: initial_prompt contains disallowed special token \"%s\" (id %d)",
                        span.c_str(), id);
            return SORNAK_STATUS_INVALID_ARGUMENT;
        }
        open = text.find("<|", close + 2);
    }
    if (model.vocab.encode(text, out) != SORNAK_STATUS_OK) {
        log_message(kLogError, "whisper run: tokenizer.encode failed on initial_prompt");
        out->clear();
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    for (const int32_t id : *out) {
        if (id >= eot) {
            log_message(kLogError, "whisper run: initial_prompt contains disallowed special token id %d", id);
            out->clear();
            return SORNAK_STATUS_INVALID_ARGUMENT;
        }
    }
    return SORNAK_STATUS_OK;
}

}  // namespace

std::vector<float> temperature_ladder(const sornak_whisper_run_ext & options) {
    std::vector<float> ladder = {options.temperature};
    // Written as a negated comparison so that a NaN increment also leaves a single temperature.
    if (!(options.temperature_increment > 0.0f)) return ladder;
    // The bound lies slightly above 1 because the running float sum can overshoot. From 0 with an
    // increment of 0.2 the ladder is 0, 0.2, 0.4, 0.6, 0.8 and 1.0. The first temperature is kept
    // even when it is above 1.
    for (float t = options.temperature + options.temperature_increment; t <= 1.0001f;
         t += options.temperature_increment)
        ladder.push_back(t);
    return ladder;
}

int32_t max_initial_index(float seconds) {
    const double s = seconds;
    // Negative, infinite and NaN limits all mean no limit.
    if (!std::isfinite(s) || s < 0.0) return -1;
    // One second gives index 50. The cap at the largest int32 value keeps the conversion defined
    // for huge inputs.
    return static_cast<int32_t>(std::min(std::floor(s / kSecondsPerTimestamp), 2147483647.0));
}

int32_t prompt_budget(const sornak_whisper_run_ext & options, int32_t n_text_ctx) {
    // With a context of 448 the default is 223, which together with the start-of-previous token
    // fills half the context.
    return options.max_prompt_tokens >= 1 ? options.max_prompt_tokens : n_text_ctx / 2 - 1;
}

sornak_status extension_prompt(const WhisperModel & model, const sornak_whisper_run_ext & options, int32_t sop,
                               std::vector<int32_t> * out) {
    out->clear();
    // Given tokens win over the initial prompt; when both are set the text is not looked at.
    if (options.prompt_tokens && options.n_prompt_tokens != 0) return check_prompt_tokens(model, options, sop, out);
    if (options.initial_prompt && *options.initial_prompt)
        return encode_initial_prompt(model, options.initial_prompt, out);
    return SORNAK_STATUS_OK;
}

int32_t language_token(const WhisperModel & model, const char * code) {
    if (!code) return -1;
    const auto it = std::find(model.language_codes.begin(), model.language_codes.end(), std::string(code));
    const auto i = static_cast<size_t>(it - model.language_codes.begin());
    // The codes and ids are parallel lists, and the id list may be shorter, so the index is
    // checked against it before use.
    if (it == model.language_codes.end() || i >= model.language_token_ids.size()) return -1;
    return model.language_token_ids[i] >= 0 ? model.language_token_ids[i] : -1;
}

sornak_status decoder_prompt(const WhisperModel & model, const sornak_run_params & params,
                             const std::vector<int32_t> & ext_prompt, int32_t sop, int32_t budget,
                             std::vector<int32_t> * out) {
    out->clear();
    // Vocabulary or a context prompt replaces the extension prompt entirely; the two are not
    // merged.
    if (params.n_vocabulary > 0 || (params.prompt && *params.prompt)) {
        if (sop < 0) {
            log_message(kLogError, "whisper run: model has no <|startofprev|> token; prompting unavailable");
            return SORNAK_STATUS_GGUF_LOAD_ERROR;
        }
        return build_glossary_prompt(model, &params, budget, end_of_text(model), out);
    }
    // The budget is raised to 0 before the cast, as a negative value would turn into a huge size.
    // The tail is kept: with 300 ids and a budget of 223 the first 77 are dropped.
    const size_t keep = std::min(static_cast<size_t>(std::max(budget, 0)), ext_prompt.size());
    out->assign(ext_prompt.end() - static_cast<std::ptrdiff_t>(keep), ext_prompt.end());
    return SORNAK_STATUS_OK;
}

// The prompt must be set, and so must the history for a conditioned window, as neither pointer is
// checked. A model without the start-of-previous token gets an empty result.
std::vector<int32_t> window_prompt(const WindowPromptInputs & in) {
    std::vector<int32_t> out;
    if (in.sop < 0) return out;
    if (in.conditioned && !in.history->empty()) {
        out.push_back(in.sop);
        // The budget below limits only the history, so this prompt comes on top: 10 prompt ids,
        // 300 history ids and a budget of 223 give 1 + 10 + 223 = 234 ids.
        if (in.all_segments) out.insert(out.end(), in.prompt->begin(), in.prompt->end());
        std::vector<int32_t> joined;
        for (const auto & entry : *in.history) {
            // A range that closes a segment and opens the next ends on the next one's timestamp.
            const bool drop_last = entry.size() >= 3 && is_timestamp(entry[entry.size() - 2], in.ts_begin, in.n_vocab);
            // A range of timestamp, text, timestamp, timestamp loses its last id, so the shared
            // timestamp is not repeated by the next range. One with a single closing timestamp is
            // kept whole.
            joined.insert(joined.end(), entry.begin(), entry.end() - (drop_last ? 1 : 0));
        }
        // Cutting after all ranges are joined favours the newest windows, and the cut may fall
        // inside a range.
        const size_t keep = std::min(joined.size(), static_cast<size_t>(std::max(in.budget, 0)));
        out.insert(out.end(), joined.end() - static_cast<std::ptrdiff_t>(keep), joined.end());
        return out;
    }
    // Reached when the window is not conditioned or has no history yet. Later windows then get the
    // prompt only in all-segments mode.
    if (!in.prompt->empty() && (in.first_window || in.all_segments)) {
        out.push_back(in.sop);
        out.insert(out.end(), in.prompt->begin(), in.prompt->end());
    }
    return out;
}

AttemptVerdict judge_attempt(const std::vector<int32_t> & tokens, bool ended_on_eot, int32_t eot, double logprob_sum,
                             int32_t n_sampled, float no_speech_prob, const sornak_whisper_run_ext & options,
                             int32_t n_vocab) {
    AttemptVerdict v;
    std::vector<int32_t> list = tokens;
    // The end token counts towards the compression ratio; the list is a copy, so the caller's
    // tokens do not change.
    if (ended_on_eot) list.push_back(eot);
    v.compression_ratio = compression_ratio(list, n_vocab);
    // With nothing sampled the average is minus infinity, which fails any finite threshold and
    // avoids a division by zero.
    v.avg_logprob = n_sampled > 0 ? static_cast<float>(logprob_sum / n_sampled) : -INFINITY;
    // Silence is tested first, so it is accepted whatever the compression ratio. With thresholds
    // of -1.0 and 0.6, an average of -1.2 and a no-speech probability of 0.7 is silent; at 0.5 the
    // attempt is rejected instead.
    if (v.avg_logprob < options.logprob_threshold && no_speech_prob > options.no_speech_threshold) {
        v.accepted = true;
        v.silent = true;
        return v;
    }
    // Values equal to either threshold still pass.
    v.accepted =
        v.avg_logprob >= options.logprob_threshold && v.compression_ratio <= options.compression_ratio_threshold;
    return v;
}

}  // namespace sornak::whisper
