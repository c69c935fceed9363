// The legacy ggml whisper file format: a structural read that bounds every size before using it
// and skips the payloads, then a streaming step that copies payloads into created tensors.
#pragma once

#include <ggml.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sornak.h"

namespace sornak {

struct WhisperBinHparams {
    int32_t n_vocab = 0;
    int32_t n_audio_ctx = 0;
    int32_t n_audio_state = 0;
    int32_t n_audio_head = 0;
    int32_t n_audio_layer = 0;
    int32_t n_text_ctx = 0;
    int32_t n_text_state = 0;
    int32_t n_text_head = 0;
    int32_t n_text_layer = 0;
    int32_t n_mels = 0;
    int32_t ftype = 0;
};

struct WhisperBinTensor {
    std::string name;
    int32_t type = 0;
    int32_t n_dims = 0;
    std::array<int64_t, 4> ne{1, 1, 1, 1};
    uint64_t offset = 0;  // of the payload in the file
    uint64_t nbytes = 0;
};

struct WhisperBin {
    std::string path;
    WhisperBinHparams hparams;
    bool multilingual = false;
    int32_t n_languages = 0;
    int32_t mel_rows = 0;
    int32_t mel_cols = 0;
    std::vector<float> mel_filters;  // mel_rows x 201
    std::vector<std::string> vocab;
    std::vector<WhisperBinTensor> tensors;
};

struct WhisperBinStreamSlot {
    ggml_tensor * dst = nullptr;
    uint64_t offset = 0;
    uint64_t nbytes = 0;
};

// Reads and checks the whole structure. 1 null path, 3 no such file, 5 a geometry that is not a
// whisper model, 4 any other problem (logged under "whisper-bin"); `out` is reset first.
sornak_status read_whisper_bin(const char * path, WhisperBin * out);

bool whisper_bin_hparams_plausible(const WhisperBinHparams & hp);

// Payload bytes of a tensor; 0 when the element count is not a whole number of blocks or does not
// fit 64 bits.
uint64_t legacy_tensor_nbytes(int32_t type, const std::array<int64_t, 4> & ne);

// Copies each slot's payload into its tensor; 4 (logged under `name`) at the first failure.
sornak_status stream_whisper_bin_tensors(const char * path, const std::vector<WhisperBinStreamSlot> & slots,
                                         const char * name);

}  // namespace sornak
