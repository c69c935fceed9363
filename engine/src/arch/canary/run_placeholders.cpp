// Run paths not built into this engine yet: each refuses the run as not implemented. A path that
// is built defines its function in its own file and drops it here.
#include "arch/canary/model.h"
#include "core/log.h"

namespace sornak::canary {

sornak_status run(sornak_session *, const float *, int, const sornak_run_params *) {
    log_message(kLogError, "canary: utterance run is not implemented");
    return SORNAK_STATUS_NOT_IMPLEMENTED;
}

}  // namespace sornak::canary
