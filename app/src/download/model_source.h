// Where the speech model is downloaded from and what the finished file must be.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quorvel {

inline constexpr uint64_t kModelSize = 485'425'504;

// The file name of the model the app downloads ("parakeet").
std::string downloaded_model_file();

struct ModelSource {
    std::string url;     // HTTPS address of the file; empty when none is configured
    std::string sha256;  // its digest, 64 lower-case hexadecimal digits
    std::string file = downloaded_model_file();
    uint64_t size = kModelSize;
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::milliseconds request_timeout{180'000};

    // A download needs both the address and the digest that belongs to it.
    bool configured() const { return !url.empty() && !sha256.empty(); }
};

// The build's address and digest, each replaced by QUORVEL_MODEL_URL or QUORVEL_MODEL_SHA256 when
// set. QUORVEL_TEST_DOWNLOAD_TIMEOUT_MS, a positive number of milliseconds, shortens both
// time-outs for tests. The environment is read afresh on every call.
ModelSource configured_model_source();

}  // namespace quorvel
