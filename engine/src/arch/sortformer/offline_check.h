// A whole-recording forward of the diarizer, run only to be dumped beside the streaming forward's
// output: the FastConformer over every frame at once, then the same head.
#pragma once

#include "arch/sortformer/model.h"
#include "sornak.h"

namespace sornak::sortformer {

// Over the session's features (n_mels rows of n_frames). Dumps "enc.mel.in",
// "enc.fastconformer.out", "enc.encoder_proj.out", "enc.transformer.out" and
// "diar.preds_offline"; leaves the session's per-run context and scheduler for the streaming
// forward. 7 / 4 / 8 when a context, graph or computation fails.
sornak_status offline_check_forward(SortformerSession & session, const SortformerModel & model, int n_frames);

}  // namespace sornak::sortformer
