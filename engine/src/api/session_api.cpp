// The public calls that create and free a recognition session.
#include <exception>

#include "api/contain.h"
#include "core/log.h"
#include "core/versioned_records.h"
#include "model/model.h"
#include "model/session.h"

namespace sornak {
namespace {

// Checks the request in order and creates nothing itself: the session comes from the model's
// init_context hook, which runs only once every check has passed.
sornak_status init_session(sornak_model * model, const sornak_session_params * params, sornak_session ** out) {
    if (!(model->roles & SORNAK_ROLE_ASR)) return SORNAK_STATUS_ROLE_NOT_SERVED;
    sornak_session_params defaults;
    sornak_session_params_init(&defaults);
    // A null params means defaults, and they go through the same checks as a caller's record.
    const sornak_session_params & p = params ? *params : defaults;
    // The size is checked before other fields are read, because a shorter record may not contain
    // them.
    if (p.struct_size < kRecordMinSize<sornak_session_params>) return SORNAK_STATUS_BAD_STRUCT_SIZE;
    // The unsigned cast lets one comparison reject both ends: a kv_type of -1 becomes 4294967295,
    // far above SORNAK_KV_F16. Zero threads is accepted.
    if (p.n_threads < 0 || static_cast<uint32_t>(p.kv_type) > SORNAK_KV_F16) return SORNAK_STATUS_INVALID_ARGUMENT;
    if (session_params_hold_n_ctx(p) && p.n_ctx < 0) return SORNAK_STATUS_INVALID_ARGUMENT;
    if (!model->descriptor || !model->descriptor->init_context) return SORNAK_STATUS_NOT_IMPLEMENTED;
    // The hook gets the caller's record as it stands: it reads n_ctx only when the record holds it.
    return model->descriptor->init_context(model, &p, out);
}

}  // namespace
}  // namespace sornak

extern "C" {

sornak_status sornak_session_init(sornak_model * model, const sornak_session_params * params, sornak_session ** out) {
    if (!out) return SORNAK_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    if (!model) return SORNAK_STATUS_INVALID_ARGUMENT;
    const sornak_status st =
        sornak::contain_api("sornak_session_init", [&] { return sornak::init_session(model, params, out); });
    // A hook may store a session and then fail. Freeing it here keeps the rule that an error
    // leaves the caller with null and nothing to release.
    if (st != SORNAK_STATUS_OK && *out) {
        sornak_session_free(*out);
        *out = nullptr;
    }
    return st;
}

// Null is accepted, since deleting a null pointer does nothing.
void sornak_session_free(sornak_session * session) {
    try {
        delete session;
    } catch (const std::exception & e) {
        sornak::log_message(sornak::kLogWarning, "%s: caught backend exception during teardown: %s",
                            "sornak_session_free", e.what());
    } catch (...) {
        sornak::log_message(sornak::kLogWarning, "%s: caught unknown backend exception during teardown",
                            "sornak_session_free");
    }
}

}  // extern "C"
