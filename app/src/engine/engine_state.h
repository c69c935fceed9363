// The engine's part of the application's shared state: the loaded engine, the sentence of the
// last failed load and whether a load is running.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "util/guarded.h"

namespace quorvel {

struct EngineState {
    // The loaded engine; an empty pointer while none is loaded. Each user copies the reference
    // out, so a reload never frees an engine under a running dictation.
    Guarded<std::shared_ptr<Engine>> engine;
    // The plain-language sentence of the last failed load, for the pages and the dictation worker.
    Guarded<std::optional<std::string>> load_error;
    // Set while a load (warm-up included) runs; read without a lock.
    std::atomic<bool> loading{false};
};

// Whether an engine is in place; false when the slot is empty or its lock is broken.
bool engine_loaded(const EngineState & state);

// A reference to the loaded engine; null when there is none or the lock is broken.
std::shared_ptr<Engine> current_engine(const EngineState & state);

// The last failed load's sentence while no engine is in place: dictation stays off until a load
// succeeds, so the bar keeps saying why.
std::optional<std::string> standing_load_error(const EngineState & state);

}  // namespace quorvel
