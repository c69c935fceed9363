/*
 * Reads the shared engine slots, folding a broken lock and an empty slot into the same "nothing"
 * answer.
 */
#include "engine/engine_state.h"

namespace quorvel {

bool engine_loaded(const EngineState & state) { return current_engine(state) != nullptr; }

std::shared_ptr<Engine> current_engine(const EngineState & state) {
    auto engine = state.engine.get();
    return engine ? std::move(*engine) : nullptr;
}

std::optional<std::string> standing_load_error(const EngineState & state) {
    // A loaded engine hides any older error still stored.
    if (engine_loaded(state)) return std::nullopt;
    return state.load_error.get().value_or(std::nullopt);
}

}  // namespace quorvel
