// What the application chooses about a load, a session and a run, and what a model can do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sornak.h"

namespace sornak_bind {

// The compute back end asked for at load.
enum class Backend { Auto, Cpu, CpuAccel, Metal, Vulkan, Cuda, Rocm };

// The engine's request code of a back end.
sornak_backend_request backend_request(Backend backend);

struct LoadOptions {
    Backend backend = Backend::Auto;
    ggml_backend_device * device = nullptr;  // an explicit compute device; null lets the request choose
    bool disable_mmap = false;               // copy the weights instead of mapping the file
};

struct SessionOptions {
    int32_t n_threads = 0;  // 0 = the hardware's concurrency
    int32_t kv_type = 0;    // sornak_kv_type; 0 = the architecture's default
    int32_t n_ctx = 0;      // 0 = the model's own context
};

struct RunOptions {
    std::optional<std::string> language = {};
    std::optional<std::string> target_language = {};
    std::optional<std::string> prompt = {};
    std::optional<std::string> transcript_prefix = {};
    std::vector<std::string> vocabulary = {};
};

struct Capabilities {
    std::vector<std::string> languages;
    std::vector<std::string> target_languages;
    int32_t sample_rate = 0;
    bool lang_detect = false;
    bool translate = false;
    bool streaming = false;
    bool realtime = false;
    int64_t max_audio_ms = 0;                               // 0 = no known limit
    sornak_timestamps timestamps = SORNAK_TIMESTAMPS_NONE;  // the finest kind the model returns
};

}  // namespace sornak_bind
