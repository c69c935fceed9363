// The whisper descriptor; the load hook is in load.cpp, the session hook in session.cpp, the run
// checks in run_options.cpp, the run in run.cpp and the batched run in run_batch.cpp.
#include "arch/whisper/model.h"
#include "arch/whisper/run.h"
#include "arch/whisper/run_batch.h"
#include "arch/whisper/run_options.h"
#include "arch/whisper/session.h"
#include "model/arch_descriptors.h"

namespace sornak::whisper {

const sornak_arch_ops arch_ops = {
    .name = "whisper",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = whisper_run_batch,
    .ext_supported = ext_supported,
    .validate_run = validate_run,
};

}  // namespace sornak::whisper
