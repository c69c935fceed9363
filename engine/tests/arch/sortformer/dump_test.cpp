// The diarization run's dumps under SORNAK_DUMP_DIR (read once per process, so each case runs in
// a child process): the whole-recording check forward, which on a recording of one chunk must
// agree with the streaming forward it is compared with and must not change the output; the output
// probabilities; the cache compressions, only with their own switch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arch/sortformer/model.h"
#include "model/diarize_output.h"
#include "support/backend.h"
#include "support/files.h"
#include "support/isolated.h"
#include "support/numpy_ref.h"
#include "support/parakeet_fixture.h"

namespace sornak::sortformer {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

std::string write_model(const test::TempDir & dir, const test::ParakeetFixture & f) {
    const std::string path = dir.file("diarizer.gguf");
    test::GgufWriter w;
    f.fill_sortformer(w);
    w.write(path);
    return path;
}

// Loads the model on the CPU and diarizes `pcm`.
sornak_status diarize(const std::string & path, const std::vector<float> & pcm, DiarizeOutput & out) {
    test::register_test_backends();
    sornak_model_load_params params;
    sornak_model_load_params_init(&params);
    params.backend_request = SORNAK_BACKEND_CPU;
    sornak_model * model = nullptr;
    if (const sornak_status st = sornak_model_load_file(path.c_str(), &params, &model); st != SORNAK_STATUS_OK)
        return st;
    std::unique_ptr<sornak_diarize_session> session(diarize_session_new());
    session->model = model;
    const sornak_status st = diarize_run(session.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr, &out);
    session.reset();
    sornak_model_free(model);
    return st;
}

// A recording of random samples, the same for a given seed.
std::vector<float> recording(int n_samples, uint32_t seed) {
    return test::random_values(static_cast<size_t>(n_samples), seed, 0.3f);
}

// Diarizes the recording the environment names; run in a process of its own started afresh, since
// the dump switches are read once per process and a forked child of a process whose back ends
// already ran can hang.
TEST(SortformerDump, DISABLED_Probe) {
    const char * path = std::getenv("SORNAK_TEST_DIARIZER_MODEL");
    const char * samples = std::getenv("SORNAK_TEST_DIARIZER_SAMPLES");
    const char * seed = std::getenv("SORNAK_TEST_DIARIZER_SEED");
    if (!path || !samples || !seed) std::_Exit(2);
    DiarizeOutput out;
    const std::vector<float> pcm = recording(std::atoi(samples), static_cast<uint32_t>(std::atol(seed)));
    std::_Exit(static_cast<int>(diarize(path, pcm, out)));
}

// Runs the probe with dumps into `dumps` and the extra switches.
void diarize_dumped(const std::string & path, int n_samples, uint32_t seed, const test::TempDir & dumps, Env env) {
    env["SORNAK_DUMP_DIR"] = dumps.path().string();
    env["SORNAK_TEST_DIARIZER_MODEL"] = path;
    env["SORNAK_TEST_DIARIZER_SAMPLES"] = std::to_string(n_samples);
    env["SORNAK_TEST_DIARIZER_SEED"] = std::to_string(seed);
    const test::IsolatedResult r = test::run_test_afresh(env, "SortformerDump.DISABLED_Probe");
    ASSERT_EQ(r.exit_code, 0) << r.output;
}

std::vector<float> dumped(const test::TempDir & dumps, const std::string & name) {
    return test::read_f32(dumps.path() / (name + ".f32"));
}

TEST(SortformerDump, CheckForwardAgreesWithAOneChunkStream) {
    const test::TempDir dir, dumps;
    const test::ParakeetFixture f;  // chunks of 188 frames: 2 s are one chunk
    const std::string path = write_model(dir, f);
    diarize_dumped(path, 32000, 11, dumps, {{"SORNAK_SORTFORMER_OFFLINE_DUMP", ""}});
    DiarizeOutput plain;
    ASSERT_EQ(diarize(path, recording(32000, 11), plain), SORNAK_STATUS_OK);
    ASSERT_EQ(plain.n_frames, 25);

    EXPECT_EQ(dumped(dumps, "diar.probs"), plain.probs);
    const std::vector<float> offline = dumped(dumps, "diar.preds_offline");
    ASSERT_EQ(offline.size(), plain.probs.size());
    for (size_t i = 0; i < offline.size(); ++i) EXPECT_NEAR(offline[i], plain.probs[i], 2e-3f) << i;
    const int64_t d = f.diarizer.enc_d_model, h = f.diarizer.tf_d_model;
    const std::vector<std::pair<std::string, size_t>> sizes = {{"enc.mel.in", size_t{200} * f.num_mels},
                                                               {"enc.fastconformer.out", static_cast<size_t>(25 * d)},
                                                               {"enc.encoder_proj.out", static_cast<size_t>(25 * h)},
                                                               {"enc.transformer.out", static_cast<size_t>(25 * h)}};
    for (const auto & [name, size] : sizes) EXPECT_EQ(dumped(dumps, name).size(), size) << name;
    const std::string json = test::read_file(dumps.path() / "diar.preds_offline.json");
    EXPECT_NE(json.find("\"stage\": \"encoder\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"shape\": [25, 4]"), std::string::npos) << json;
}

TEST(SortformerDump, CompressionsOnlyWithTheirSwitch) {
    const test::TempDir dir;
    test::ParakeetFixture f;
    // Short chunks and a small memory, so the cache compresses within a few seconds.
    f.diarizer.stream_chunk_len = 6;
    f.diarizer.stream_fifo_len = 6;
    f.diarizer.stream_spkcache_len = 16;
    f.diarizer.stream_update_period = 6;
    const std::string path = write_model(dir, f);

    for (const char * value : {"1", ""}) {
        SCOPED_TRACE(std::string("SORNAK_SORTFORMER_COMPRESS_DUMP=\"") + value + "\"");
        const test::TempDir dumps;
        diarize_dumped(path, 64000, 12, dumps, {{"SORNAK_SORTFORMER_COMPRESS_DUMP", value}});
        EXPECT_FALSE(dumped(dumps, "diar.probs").empty());
        EXPECT_FALSE(std::filesystem::exists(dumps.path() / "enc.fastconformer.out.f32"));
        const bool on = value[0] != '\0';
        EXPECT_EQ(std::filesystem::exists(dumps.path() / "compress.000.frame_idx.f32"), on);
        if (!on) continue;
        const std::vector<float> frames = dumped(dumps, "compress.000.frame_idx");
        const std::vector<float> disabled = dumped(dumps, "compress.000.is_disabled");
        ASSERT_EQ(frames.size(), 16u);
        ASSERT_EQ(disabled.size(), 16u);
        const size_t n = dumped(dumps, "compress.000.input_preds").size() / 4;
        EXPECT_GT(n, 16u);
        for (size_t i = 0; i < 16; ++i) {
            EXPECT_TRUE(disabled[i] == 0.0f || disabled[i] == 1.0f);
            EXPECT_GE(frames[i], 0.0f);
            EXPECT_LT(frames[i], static_cast<float>(n));
        }
        EXPECT_EQ(dumped(dumps, "compress.000.spkcache_preds").size(), 16u * 4u);
    }
}

}  // namespace
}  // namespace sornak::sortformer
