// The log-mel front end a load hook builds from its model file: the settings it read from the
// `stt.frontend.` keys, with the file's own filter bank and window when it has them.
#pragma once

#include <optional>

#include "audio/mel.h"
#include "sornak.h"

namespace sornak {

struct LoadContext;

// The settings every `stt.frontend.` reader shares, from a record naming them sample_rate,
// num_mels, n_fft, win_length, hop_length, pre_emphasis, f_min, f_max and pad_mode; the window is
// the symmetric Hann window. The caller sets what its architecture fixes or reads beyond these.
template <class Hparams>
MelConfig mel_settings(const Hparams & hp) {
    MelConfig c;
    c.window = "hann_symmetric";
    c.sample_rate = hp.sample_rate;
    c.n_mels = hp.num_mels;
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.pre_emphasis = hp.pre_emphasis;
    c.f_min = hp.f_min;
    c.f_max = hp.f_max;
    c.pad_mode = hp.pad_mode;
    return c;
}

// Reads the optional F32 tensors "frontend.mel_filterbank" (n_mels × (n_fft / 2 + 1) values) and
// "frontend.window" (win_length values) into `config`, checks it and builds the front end into
// *out. GGUF_LOAD_ERROR, logged under `name`, for a table of another type or size, or for settings
// no front end can be built from (a zero hop, a window longer than the FFT, an empty band).
sornak_status build_mel_frontend(const LoadContext & ctx, MelConfig config, const char * name,
                                 std::optional<MelFrontend> * out);

}  // namespace sornak
