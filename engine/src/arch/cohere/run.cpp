// The cohere_asr recognition hook. The encoder and decoder graphs are not built yet: a run is
// refused with a status rather than answered with an empty transcript.
#include "arch/cohere/model.h"
#include "core/log.h"

namespace sornak::cohere {

sornak_status run(sornak_session * session, const float *, int, const sornak_run_params *) {
    if (!session || !dynamic_cast<CohereSession *>(session)) return SORNAK_STATUS_INVALID_ARGUMENT;
    log_message(kLogError, "cohere run: recognition is not built into this engine yet");
    return SORNAK_STATUS_NOT_IMPLEMENTED;
}

}  // namespace sornak::cohere
