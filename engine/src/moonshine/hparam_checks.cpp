/*
 * Rejects hyper-parameters the graphs cannot run on before any are used. Both checks stop at the
 * first failure, log it under the owner's name and return the logger's status; when all pass they
 * return OK.
 */
#include "moonshine/hparam_checks.h"

#include <utility>

#include "core/log.h"

namespace sornak::moonshine {

sornak_status check_rotary_and_frontend(const char * owner, float partial_rotary_factor,
                                        const std::string & frontend_type, int32_t sample_rate) {
    // Written as a negated range so that NaN, which fails both comparisons, is rejected too.
    if (!(partial_rotary_factor > 0.0f && partial_rotary_factor <= 1.0f)) {
        return log_load_error(owner, "invalid partial_rotary_factor=%g (expected (0, 1])",
                              static_cast<double>(partial_rotary_factor));
    }
    if (frontend_type != "raw")
        return log_load_error(owner, "unsupported frontend type \"%s\" (only \"raw\")", frontend_type.c_str());
    if (sample_rate != 16000) return log_load_error(owner, "unsupported sample_rate=%d (only 16000 Hz)", sample_rate);
    return SORNAK_STATUS_OK;
}

sornak_status check_special_ids(const char * owner, const SpecialIds & ids, int32_t vocab_size) {
    // Negative ids are refused first, so the loop below needs only the upper bound.
    if (ids.bos < 0 || ids.eos < 0 || ids.pad < 0 || ids.decoder_start < 0)
        return log_load_error(owner, "special token IDs must be set");
    // Each id indexes the token embedding.
    for (const auto & [name, id] : {std::pair<const char *, int32_t>{"bos_token_id", ids.bos},
                                    {"eos_token_id", ids.eos},
                                    {"pad_token_id", ids.pad},
                                    {"decoder_start_token_id", ids.decoder_start}}) {
        // Ids count from 0: with a vocabulary of 32768 the last one accepted is 32767.
        if (id >= vocab_size)
            return log_load_error(owner, "%s=%d outside the vocabulary (vocab_size=%d)", name, id, vocab_size);
    }
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::moonshine
