// The bindings over a real parakeet model: a tiny synthetic file with the real keys and tensor
// names, loaded, queried and run by the engine itself.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "sornak_bind/model.h"
#include "support/gguf_writer.h"
#include "support/numpy_ref.h"
#include "support/parakeet_fixture.h"

namespace sornak_bind {
namespace {

namespace fs = std::filesystem;
using sornak::test::GgufWriter;
using sornak::test::ParakeetFixture;
using sornak::test::TempDir;

// Writes the tiny parakeet fixture declaring `languages`; `edit` may change or drop tensors.
fs::path write_parakeet(const TempDir & dir, const std::vector<std::string> & languages,
                        const ParakeetFixture::TensorEdit & edit = {}) {
    GgufWriter w;
    ParakeetFixture().fill(w, edit);
    w.strs("general.languages", languages);
    const fs::path path = dir.path() / "parakeet.gguf";
    w.write(path.string());
    return path;
}

TEST(ParakeetBindingsTest, LoadReportsWhatTheModelDeclares) {
    TempDir dir;
    auto model = Model::load(write_parakeet(dir, {"en", "de", "fr"}), {.backend = Backend::Cpu});
    ASSERT_TRUE(model.ok()) << model.error().display();
    EXPECT_FALSE(model->backend_name().empty());
    const auto caps = model->capabilities();
    ASSERT_TRUE(caps.ok()) << caps.error().display();
    EXPECT_EQ(caps->languages, (std::vector<std::string>{"en", "de", "fr"}));
    EXPECT_EQ(caps->sample_rate, 16000);
    EXPECT_EQ(caps->timestamps, SORNAK_TIMESTAMPS_TOKEN);
    EXPECT_FALSE(caps->translate);
}

TEST(ParakeetBindingsTest, RefusalsFromTheEngine) {
    TempDir dir;
    // A file missing one of its tensors.
    const auto broken = Model::load(
        write_parakeet(dir, {"en"}, [](sornak::test::FixtureTensor & t) { return t.name != "joint.out.weight"; }),
        {.backend = Backend::Cpu});
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().kind, ErrorKind::LoadFailed);
    EXPECT_EQ(broken.error().display(),
              "model load failed: load " + (dir.path() / "parakeet.gguf").string() + ": gguf load error (status 4)");

    auto model = Model::load(write_parakeet(dir, {"en"}), {.backend = Backend::Cpu});
    ASSERT_TRUE(model.ok()) << model.error().display();
    const auto bad_session = Session::create(*model, {.kv_type = 3});
    ASSERT_FALSE(bad_session.ok());
    EXPECT_EQ(bad_session.error().display(), "invalid argument: session init: invalid argument (status 1)");

    auto session = Session::create(*model, {.n_threads = 2});
    ASSERT_TRUE(session.ok()) << session.error().display();
    std::vector<float> audio(16000);
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
    audio[8000] = std::numeric_limits<float>::infinity();
    const auto refused = session->run(audio);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), "invalid argument: run: invalid argument (status 1)");
    // A language the model does not list.
    audio[8000] = 0.0f;
    const auto unsupported = session->run(audio, {.language = "xx"});
    ASSERT_FALSE(unsupported.ok());
    EXPECT_EQ(unsupported.error().display(), "unsupported request: run: unsupported language (status 10)");
}

}  // namespace
}  // namespace sornak_bind
