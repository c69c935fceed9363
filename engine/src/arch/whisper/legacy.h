// Legacy ggml whisper files: the fixed legacy-to-canonical name map and the pieces of the loader
// that tests check on their own.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "arch/whisper/whisper_bin.h"
#include "sornak.h"

namespace sornak::whisper {

struct LegacyNameEntry {
    const char * legacy;
    const char * canonical;
    bool flatten;  // one dimension of the product of the file's dimensions
};

struct LegacyNameMap {
    static const std::vector<LegacyNameEntry> & fixed();
    // Name templates with one "%d" for the layer index.
    static const std::vector<LegacyNameEntry> & encoder_block();
    static const std::vector<LegacyNameEntry> & decoder_block();
};

// What the tensor-creation step works on: the file's tensors by legacy name, the context the
// tensors go to, the stream slots it records and the legacy names it used.
struct LegacyTensorIndex {
    std::unordered_map<std::string, const WhisperBinTensor *> by_name;
    ggml_context * ctx = nullptr;
    std::vector<WhisperBinStreamSlot> slots;
    std::unordered_map<std::string, bool> used;
};

// Creates the canonical tensor of one entry from the file's record. 0, or 4 (logged).
sornak_status make_legacy_tensor(LegacyTensorIndex & index, const LegacyNameEntry & entry);
sornak_status make_legacy_block_tensor(LegacyTensorIndex & index, const LegacyNameEntry & entry, int layer);

// w[i] = 0.5 (1 - cos(2 pi i / n)), computed in double.
std::vector<float> hann_window_periodic(int n);

// The model size name ("whisper-base.en", "whisper-large-v3", ...).
std::string legacy_size_name(const WhisperBinHparams & hp, bool multilingual);

}  // namespace sornak::whisper
