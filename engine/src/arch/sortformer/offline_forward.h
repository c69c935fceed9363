// A whole-recording forward of the diarizer (encoder over every frame at once, then the head), run
// only to dump its stages beside the streaming run's for comparison; nothing of it reaches the
// diarization output.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/sortformer/model.h"
#include "sornak.h"

namespace sornak::sortformer {

// Whether the run should do it: dumping is on and SORNAK_SORTFORMER_OFFLINE_DUMP is set (any value).
bool offline_dump_requested();

// `mel` holds n_mels rows of n_frames values. Dumps "enc.mel.in", "enc.fastconformer.out",
// "enc.encoder_proj.out", "enc.transformer.out" and "diar.preds_offline". 7 / 4 / 8 when the
// context, the graph or the computation fails.
sornak_status offline_forward_dump(SortformerSession & session, const SortformerModel & model,
                                   const std::vector<float> & mel, int32_t n_mels, int32_t n_frames);

}  // namespace sornak::sortformer
