// The whisper descriptor; the load hook is in load.cpp, the session hook in session.cpp, the run
// checks in run_options.cpp and the run in run.cpp.
#include "arch/whisper/model.h"
#include "arch/whisper/run.h"
#include "arch/whisper/run_options.h"
#include "arch/whisper/session.h"
#include "model/arch_descriptors.h"

namespace sornak::whisper {

const sornak_arch_ops arch_ops = {
    .name = "whisper",
    .load = load,
    .init_context = init_context,
    .run = run,
    .ext_supported = ext_supported,
    .validate_run = validate_run,
};

}  // namespace sornak::whisper
