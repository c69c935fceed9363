// The voxtral_realtime descriptor; the load hook is in load.cpp, the runs in run.cpp and
// run_batch.cpp, the stream hooks in stream.cpp.
#include "arch/voxtral_realtime/model.h"
#include "arch/voxtral_realtime/stream.h"
#include "model/arch_descriptors.h"

namespace sornak::voxtral_realtime {

const sornak_arch_ops arch_ops = {
    .name = "voxtral_realtime",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
    .stream_validate = stream_validate,
    .stream_begin = stream_begin,
    .stream_feed = stream_feed,
    .stream_finish = stream_finish,
    .stream_reset = stream_reset,
    .ext_supported = ext_supported,
};

}  // namespace sornak::voxtral_realtime
