// The silero_vad descriptor and its voice-activity table; loading is in load.cpp and legacy.cpp,
// the table's operations in vad.cpp.
#include "arch/silero_vad/model.h"
#include "model/arch_descriptors.h"

namespace sornak::silero_vad {

const sornak_vad_ops vad_ops = {
    .frame_samples = vad_frame_samples,
    .session_new = vad_session_new,
    .reset = vad_reset,
    .process = vad_process,
};

const sornak_arch_ops arch_ops = {
    .name = "silero_vad",
    .load = load,
    .vad_ops = &vad_ops,
};

}  // namespace sornak::silero_vad
