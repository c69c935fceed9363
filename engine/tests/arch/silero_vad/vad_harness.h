// Loading a detector file through the public load call and driving a session through the
// descriptor's voice-activity table, as a caller of the table would.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arch/silero_vad/model.h"
#include "support/loaded_model.h"
#include "support/numpy_ref.h"
#include "support/silero_fixture.h"

namespace sornak::silero_vad::harness {

using Loaded = sornak::test::LoadedModel<Model>;

inline Loaded load_gguf(const sornak::test::SileroFixture & f) {
    const sornak::test::TempDir dir;
    const std::string path = dir.file("vad.gguf");
    f.write_gguf(path);
    return sornak::test::load_path<Model>(path);
}

inline Loaded load_bin(const sornak::test::SileroBin & bin) {
    const sornak::test::TempDir dir;
    const std::string path = dir.file("vad.bin");
    bin.write(path);
    return sornak::test::load_path<Model>(path);
}

// The fixture's weights in numpy order under their file names.
inline std::map<std::string, sornak::test::Array> weight_arrays(const sornak::test::SileroFixture & f) {
    std::map<std::string, sornak::test::Array> out;
    for (sornak::test::SileroTensor & t : f.tensors()) {
        sornak::test::Array a;
        a.shape.assign(t.ne.rbegin(), t.ne.rend());
        a.data = std::move(t.values);
        out[t.name] = std::move(a);
    }
    return out;
}

inline const sornak_vad_ops & vad_table(const sornak_model * model) { return *model->descriptor->vad_ops; }

// One session of the model, reset, on two threads.
class VadStream {
  public:
    explicit VadStream(sornak_model * model) : ops_(vad_table(model)), session_(ops_.session_new()) {
        session_->model = model;
        session_->n_threads = 2;
        ops_.reset(session_.get());
    }

    sornak_vad_session * session() { return session_.get(); }
    void reset() { ops_.reset(session_.get()); }

    // Frames [first, first + n) of pcm; the status goes to *status when given, else must be 0.
    std::vector<float> process(const std::vector<float> & pcm, int64_t first, int64_t n,
                               sornak_status * status = nullptr) {
        const int64_t frame = ops_.frame_samples(session_->model);
        std::vector<float> probs(static_cast<size_t>(n), -1.0f);
        const sornak_status st = ops_.process(session_.get(), pcm.data() + first * frame, n, probs.data());
        if (status)
            *status = st;
        else
            EXPECT_EQ(st, SORNAK_STATUS_OK);
        return probs;
    }

  private:
    const sornak_vad_ops & ops_;
    std::unique_ptr<sornak_vad_session> session_;
};

// Audio of n frames: stretches of silence, noise and a tone, the same for a seed.
inline std::vector<float> stream_audio(int64_t n_frames, int frame_samples, uint64_t seed) {
    const size_t n = static_cast<size_t>(n_frames) * static_cast<size_t>(frame_samples);
    std::vector<float> pcm = sornak::test::random_values(n, seed, 0.3f);
    for (size_t i = 0; i < n; ++i) {
        const size_t stretch = (i / static_cast<size_t>(frame_samples)) / 7 % 3;
        if (stretch == 0) pcm[i] *= 0.01f;
        if (stretch == 2) pcm[i] = 0.4f * std::sin(0.07f * static_cast<float>(i)) + 0.1f * pcm[i];
    }
    return pcm;
}

}  // namespace sornak::silero_vad::harness
