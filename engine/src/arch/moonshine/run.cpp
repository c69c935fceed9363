// The moonshine recognition hook. The encoder and decoder graphs are not built yet: a run is
// refused with a status rather than answered with an empty transcript.
#include "arch/moonshine/model.h"
#include "core/log.h"

namespace sornak::moonshine {

sornak_status run(sornak_session * session, const float *, int, const sornak_run_params *) {
    if (!session || !dynamic_cast<MoonshineSession *>(session)) return SORNAK_STATUS_INVALID_ARGUMENT;
    log_message(kLogError, "moonshine run: recognition is not built into this engine yet");
    return SORNAK_STATUS_NOT_IMPLEMENTED;
}

}  // namespace sornak::moonshine
