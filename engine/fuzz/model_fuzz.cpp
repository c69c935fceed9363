// Model files as a disk or a download supplies them: every format the public loader takes, then,
// when a file loads, a session and one short run, so that sizes read from the file reach the
// run's set-up too.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <ggml.h>

#include "memory_file.h"
#include "sornak.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    sornak_set_log_callback(sornak_log_silent, nullptr);
    ggml_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
    return 0;
}

extern "C" size_t LLVMFuzzerMutate(uint8_t * data, size_t size, size_t max_size);

// The sizes a loader reads sit in a file's first kilobytes (a GGUF file's keys and tensor table,
// a legacy file's header), ahead of weights whose values matter little: three mutations in four
// change only that part.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t * data, size_t size, size_t max_size, unsigned int seed) {
    constexpr size_t kHead = 16384;
    if (seed % 4 == 0 || size <= kHead) return LLVMFuzzerMutate(data, size, max_size);
    const std::vector<uint8_t> tail(data + kHead, data + size);
    const size_t head = LLVMFuzzerMutate(data, kHead, max_size - tail.size());
    std::memcpy(data + head, tail.data(), tail.size());
    return head + tail.size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const fuzz::MemoryFile file(data, size);
    if (!file.ok()) return 0;
    sornak_model_load_params load;
    sornak_model_load_params_init(&load);
    load.backend_request = SORNAK_BACKEND_CPU;
    sornak_model * model = nullptr;
    if (sornak_model_load_file(file.path().c_str(), &load, &model) != SORNAK_STATUS_OK) return 0;

    sornak_session_params session_params;
    sornak_session_params_init(&session_params);
    session_params.n_threads = 1;
    sornak_session * session = nullptr;
    if (sornak_session_init(model, &session_params, &session) == SORNAK_STATUS_OK) {
        // Half a second of a quiet tone: enough frames for every front end.
        std::vector<float> audio(8000);
        for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
        sornak_run(session, audio.data(), static_cast<int>(audio.size()), nullptr);
        sornak_session_free(session);
    }
    sornak_model_free(model);
    return 0;
}
