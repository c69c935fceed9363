/*
 * Assembles the download's settings anew on each call, letting environment variables override the
 * values compiled in.
 */
#include "download/model_source.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "engine/model_files.h"

namespace quorvel {
namespace {

#ifndef QUORVEL_MODEL_URL
#define QUORVEL_MODEL_URL ""
#endif
#ifndef QUORVEL_MODEL_SHA256
#define QUORVEL_MODEL_SHA256 ""
#endif

// A variable that is set but empty still replaces the built value.
std::string setting(const char * env, const char * built) {
    const char * value = std::getenv(env);
    return value ? value : built;
}

}  // namespace

std::string downloaded_model_file() { return std::string(*model_file_name("parakeet")); }

ModelSource configured_model_source() {
    ModelSource source;
    source.url = setting("QUORVEL_MODEL_URL", QUORVEL_MODEL_URL);
    source.sha256 = setting("QUORVEL_MODEL_SHA256", QUORVEL_MODEL_SHA256);
    // The computed digest is lower case and compared exactly, so capitals here would fail an
    // intact file. The cast to unsigned char keeps negative char values out of tolower.
    for (char & c : source.sha256) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (const char * ms = std::getenv("QUORVEL_TEST_DOWNLOAD_TIMEOUT_MS")) {
        const std::string_view text(ms);
        long long value = 0;
        // The entire text must be a positive number: 500 is accepted, while 500ms, 0 and -5 leave
        // both defaults in place.
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec == std::errc() && end == text.data() + text.size() && value > 0) {
            source.connect_timeout = std::chrono::milliseconds(value);
            source.request_timeout = std::chrono::milliseconds(value);
        }
    }
    return source;
}

}  // namespace quorvel
