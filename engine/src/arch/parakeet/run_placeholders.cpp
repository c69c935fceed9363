// Run paths not built into this engine yet: each refuses the run as not implemented. A path that
// is built defines its function in its own file and drops it here.
#include "arch/parakeet/runs.h"
#include "core/log.h"

namespace sornak::parakeet {
namespace {

sornak_status not_built(const char * path) {
    log_message(kLogError, "parakeet: %s run is not implemented", path);
    return SORNAK_STATUS_NOT_IMPLEMENTED;
}

}  // namespace

sornak_status run_multitalker(ParakeetSession &, const ParakeetModel &, const float *, int, const sornak_run_params *) {
    return not_built("multi-talker");
}

}  // namespace sornak::parakeet
