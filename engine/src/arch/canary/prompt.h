// The prompt tokens that steer a canary decoder (languages, task, punctuation and, for
// "canary2", the transcript prefix) and the checks a run makes before decoding.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/canary/hparams.h"
#include "sornak.h"

namespace sornak::canary {

class CanaryModel;

// What a run asks for, resolved the same way by every run.
struct PromptRequest {
    std::string source;  // "en" without a language
    std::string target;  // the source unless translating to a named language
    bool translate = false;
    bool pnc = true;
    int32_t source_id = -1;
    int32_t target_id = -1;
};

PromptRequest resolve_request(const CanaryHParams & hp, const sornak_run_params * params);

// The id of the first language-token entry whose code equals `code`; -1 for none.
int32_t lang_token_id(const CanaryHParams & hp, const char * code);

// True for an empty pair list; false for a null or empty code; else whether "src>tgt" is listed.
bool pair_advertised(const CanaryHParams & hp, const char * source, const char * target);

// The prefix text as ids of the target language's sub-vocabulary (or the whole shared
// vocabulary). A control token in it: INVALID_ARGUMENT; a language without a sub-vocabulary:
// UNSUPPORTED_LANGUAGE.
sornak_status encode_transcript_prefix(const CanaryModel & model, const char * prefix, const char * language,
                                       std::vector<int32_t> * out);

// The five-token prompt; empty when an id it needs is missing.
std::vector<int32_t> build_prompt_canary(const CanaryHParams & hp, int32_t source_id, int32_t target_id,
                                         const char * task, bool pnc);

// The nine- (ten-, with a shared vocabulary) token prompt followed by the prefix ids; empty when
// an id or piece it needs is missing.
std::vector<int32_t> build_prompt_canary2(const CanaryModel & model, const CanaryHParams & hp, int32_t source_id,
                                          int32_t target_id, bool pnc, const std::vector<int32_t> & prefix_ids);

// Decoder positions a session's run may use: its n_ctx when within the model's, else the model's.
int32_t decoder_context(const CanaryHParams & hp, int32_t n_ctx);

// The language and pair checks of a run (UNSUPPORTED_LANGUAGE), logged when `say` is set.
sornak_status check_request(const CanaryModel & model, const PromptRequest & request, bool say);

// The prompt of a run with the model's format; empty when it cannot be built.
std::vector<int32_t> build_prompt(const CanaryModel & model, const PromptRequest & request,
                                  const std::vector<int32_t> & prefix_ids);

}  // namespace sornak::canary
