// Synthetic voice-activity detector files: the real keys and tensor names, any geometry (the
// legacy network's by default), a windowed DFT basis and seeded random weights, written as a GGUF
// file or as a legacy ggml file whose records a test may store as F16 or break field by field.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <ggml.h>

#include "support/gguf_writer.h"

namespace sornak::test {

struct SileroTensor {
    std::string name;
    std::vector<int64_t> ne;  // ggml order
    std::vector<float> values;
    ggml_type type = GGML_TYPE_F32;  // what the GGUF file stores
};

struct SileroFixture {
    int n_fft = 256;
    int hop_length = 128;
    int frame_samples = 512;
    int context_samples = 64;
    int reflect_pad = 64;
    std::vector<int32_t> channels = {129, 128, 64, 64, 128};
    std::vector<int32_t> strides = {1, 2, 2, 1};
    int lstm_hidden = 128;
    std::string variant;  // stt.variant; empty: not written
    uint64_t seed = 1;
    // Tensors (canonical names) whose values are rounded through F16, so that a legacy file storing
    // them as F16 and a GGUF file storing them as F32 hold the same weights.
    std::set<std::string> f16;

    // A geometry of every size different from the legacy one, small enough for quick references.
    static SileroFixture small();

    // The fifteen file tensors in binding order, with their values.
    std::vector<SileroTensor> tensors() const;

    // Every key and tensor; `edit` may change or drop (false) a tensor before it is written.
    void fill(GgufWriter & w, const std::function<bool(SileroTensor &)> & edit = {}) const;
    void write_gguf(const std::string & path) const;
};

// One record of a legacy file.
struct SileroBinRecord {
    std::string name;
    uint32_t type = 0;  // 0 F32, 1 F16
    std::vector<uint32_t> dims;
    std::string payload;
};

// A legacy file field by field, so that a test can break any of them.
struct SileroBin {
    uint32_t magic = 0x67676d6c;
    std::string model_type = "silero-16k";
    uint32_t version[3] = {5, 1, 2};
    std::vector<uint32_t> dims = {512, 64, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1};
    std::vector<SileroBinRecord> records;

    // The fixture's tensors (legacy geometry only) under their legacy names and dimensions; those
    // in the fixture's f16 set stored as F16.
    static SileroBin from(const SileroFixture & f);

    std::string bytes() const;
    void write(const std::string & path) const;
};

// A payload of floats as a record stores them.
std::string f32_payload(const std::vector<float> & values);
std::string f16_payload(const std::vector<float> & values);

}  // namespace sornak::test
