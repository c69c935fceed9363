// Loading through the bindings against the real engine: each load failure from a real failing
// call, the version check through its seam, and what a loaded model reports.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sornak_bind/model.h"
#include "sornak_bind/version.h"
#include "support/gguf_writer.h"
#include "support/isolated.h"
#include "support/numpy_ref.h"
#include "support/tracked_arch.h"

namespace sornak_bind {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using sornak::test::fill_result;
using sornak::test::GgufWriter;
using sornak::test::script;
using sornak::test::TempDir;
using test::TrackedArch;

// Three files fail at three stages. The absent one gives status 3 and its own kind, while the
// garbage and unknown-architecture files give statuses 4 and 5 but share ErrorKind::LoadFailed, so
// only the display text tells those two apart.
TEST(ModelTest, LoadFailuresFromTheEngine) {
    TempDir dir;
    const fs::path garbage = dir.path() / "garbage.gguf";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the engine opens it.
    std::ofstream(garbage, std::ios::binary) << "this is no model file";
    GgufWriter unknown;
    // The container itself is well formed, so loading gets past parsing and fails on the
    // architecture name instead.
    unknown.str("general.architecture", "no_such_arch");
    const fs::path unknown_path = dir.path() / "unknown.gguf";
    unknown.write(unknown_path.string());

    const struct {
        fs::path path;
        ErrorKind kind;
        std::string display;
    } cases[] = {
        {dir.path() / "absent.gguf", ErrorKind::ModelNotFound,
         "model file not found: load " + (dir.path() / "absent.gguf").string() + ": file not found (status 3)"},
        {garbage, ErrorKind::LoadFailed,
         "model load failed: load " + garbage.string() + ": gguf load error (status 4)"},
        {unknown_path, ErrorKind::LoadFailed,
         "model load failed: load " + unknown_path.string() + ": unsupported architecture (status 5)"},
    };
    for (const auto & c : cases) {
        const auto model = Model::load(c.path, {.backend = Backend::Cpu});
        ASSERT_FALSE(model.ok()) << c.path;
        EXPECT_EQ(model.error().kind, c.kind) << c.path;
        EXPECT_EQ(model.error().display(), c.display);
    }
}

TEST(ModelTest, PathWithNulNeverReachesTheEngine) {
    TrackedArch arch;
    TempDir dir;
    // Kept as a std::string so that the tail can be appended with its NUL; the s suffix on the
    // literal is what carries the NUL, where a plain literal would end there.
    const std::string loadable = arch.write_model(dir.path()).string();
    // The part before the NUL names a loadable model: the engine was not asked.
    const std::string path = loadable + "\0tail"s;
    const auto model = Model::load(fs::path(path));
    ASSERT_FALSE(model.ok());
    EXPECT_EQ(model.error().kind, ErrorKind::InteriorNul);
    // The error keeps the whole string, including the part after the NUL, and the reported
    // position is the length of the loadable prefix because the NUL directly follows it.
    EXPECT_EQ(model.error().nul_bytes, path);
    EXPECT_EQ(model.error().display(),
              "string contains an interior NUL byte: nul byte found in provided data at position: " +
                  std::to_string(loadable.size()));

    // The five characters of "/tmp/" take indexes 0 to 4, which puts the NUL at position 5.
    const auto five = Model::load(fs::path("/tmp/\0m.gguf"s));
    EXPECT_EQ(five.error().display(),
              "string contains an interior NUL byte: nul byte found in provided data at position: 5");
}

// The version report comes through the test seam, in a child so that the check's outcome does
// not outlive the test.
TEST(ModelTest, VersionMismatchRefusesEveryLoad) {
    TrackedArch arch;
    TempDir dir;
    const fs::path model = arch.write_model(dir.path());
    // Static, so the lambda below can count without a capture.
    static int reports = 0;
    const auto r = sornak::test::run_isolated({}, [&] {
        // A report that would pass from its second reading on: only the first one counts.
        detail::set_version_source([] { return ++reports == 1 ? "0.5.0" : "0.4.1"; });
        // If a later attempt read the source again it would get 0.4.1, the load would succeed and
        // the child would return 1. Three refusals with reports still at 1 show that the first
        // outcome is kept.
        for (int attempt = 0; attempt < 3; ++attempt) {
            const auto loaded = Model::load(model);
            if (loaded.ok() || loaded.error().kind != ErrorKind::VersionMismatch) return 1;
            if (loaded.error().display() !=
                "native library version mismatch: loaded Sornak library is 0.5.0, but these bindings were generated "
                "for 0.4.1 (base versions must match pre-1.0)")
                return 2;
        }
        // Each exit code names one broken expectation: 1 for a load that succeeded or failed with
        // another kind, 2 for a different message, 3 for a source read more than once.
        return reports == 1 ? 0 : 3;
    });
    EXPECT_EQ(r.exit_code, 0) << r.output;

    // A suffix after the base version does not count: 0.4.1-rc2 is accepted for bindings generated
    // for 0.4.1. It needs a child of its own because the first child's refusal would stick.
    const auto passing = sornak::test::run_isolated({}, [&] {
        detail::set_version_source([] { return "0.4.1-rc2"; });
        return Model::load(model).ok() ? 0 : 1;
    });
    EXPECT_EQ(passing.exit_code, 0) << passing.output;
}

TEST(ModelTest, CapabilitiesAndBackendName) {
    TrackedArch arch;
    // Set before the load, since the model takes what it declares from here; the order of the
    // languages must survive the trip.
    arch.languages = {"en", "de", "fr"};
    arch.backend_name = "CPU";
    TempDir dir;
    auto model = Model::load(arch.write_model(dir.path()), {.backend = Backend::Cpu});
    ASSERT_TRUE(model.ok()) << model.error().display();
    EXPECT_EQ(model->backend_name(), "CPU");
    const auto caps = model->capabilities();
    ASSERT_TRUE(caps.ok()) << caps.error().display();
    EXPECT_EQ(caps->languages, (std::vector<std::string>{"en", "de", "fr"}));
    EXPECT_TRUE(caps->target_languages.empty());
    // The test sets no sample rate, so this is the value the test architecture starts with.
    EXPECT_EQ(caps->sample_rate, 16000);
}

}  // namespace
}  // namespace sornak_bind
