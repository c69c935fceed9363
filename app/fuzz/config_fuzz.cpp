// config.json as a user may leave it: read, laid over the defaults and written back.
#include <cstddef>
#include <cstdint>

#include "config/config_file.h"
#include "config/json_pretty.h"
#include "history/history_file.h"
#include "memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const fuzz::MemoryFile file(data, size);
    if (!file.ok()) return 0;
    const auto loaded = quorvel::load_config_file(file.path());
    if (!loaded) return 0;
    const quorvel::AppConfig merged = quorvel::merge_config(*loaded);
    (void)quorvel::write_json_pretty(merged, 0);
    (void)quorvel::history_max_of(merged);
    return 0;
}
