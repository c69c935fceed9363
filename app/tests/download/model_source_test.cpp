/*
 * Checks which download settings come out of three environment variables: the address, the
 * expected digest and a timeout. Each row sets them, builds the source anew and compares the
 * result. The digest is turned to lower case, and a source counts as configured only when address
 * and digest are both non-empty.
 */
#include "download/model_source.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/files.h"

namespace quorvel {
namespace {

using std::chrono::milliseconds;
using test::ScopedEnv;

TEST(ModelSourceTest, EnvironmentOverridesBuildSettings) {
    // A timeout must be a whole positive number: "250" is taken, while "0", "-5" and "12ms" leave
    // the defaults in place.
    const struct {
        std::optional<std::string> url, sha, timeout;
        std::string want_sha;
        milliseconds want_timeout;
        bool configured;
    } cases[] = {
        {"https://h/m.gguf", "ABCDEF" + std::string(58, '0'), std::nullopt, "abcdef" + std::string(58, '0'),
         milliseconds(180'000), true},
        {"https://h/m.gguf", std::string(64, 'a'), "250", std::string(64, 'a'), milliseconds(250), true},
        {"https://h/m.gguf", "", "0", "", milliseconds(180'000), false},
        {"", std::string(64, 'a'), "-5", std::string(64, 'a'), milliseconds(180'000), false},
        {"https://h/m.gguf", std::string(64, 'a'), "12ms", std::string(64, 'a'), milliseconds(180'000), true},
    };
    for (const auto & c : cases) {
        ScopedEnv url("QUORVEL_MODEL_URL", c.url), sha("QUORVEL_MODEL_SHA256", c.sha),
            timeout("QUORVEL_TEST_DOWNLOAD_TIMEOUT_MS", c.timeout);
        const ModelSource source = configured_model_source();
        EXPECT_EQ(source.url, c.url.value_or(""));
        EXPECT_EQ(source.sha256, c.want_sha);
        EXPECT_EQ(source.request_timeout, c.want_timeout);
        // The one variable sets both limits. Without a usable value they differ, 15 seconds to
        // connect and 180 seconds for the request.
        EXPECT_EQ(source.connect_timeout, c.timeout == "250" ? milliseconds(250) : milliseconds(15'000));
        EXPECT_EQ(source.configured(), c.configured);
        EXPECT_EQ(source.file, "parakeet-tdt-0.6b-v3-Q4_K_M.gguf");
        EXPECT_EQ(source.size, 485'425'504u);
    }
}

}  // namespace
}  // namespace quorvel
