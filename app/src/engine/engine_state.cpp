#include "engine/engine_state.h"

namespace quorvel {

bool engine_loaded(const EngineState & state) { return current_engine(state) != nullptr; }

std::shared_ptr<Engine> current_engine(const EngineState & state) {
    auto engine = state.engine.get();
    return engine ? std::move(*engine) : nullptr;
}

}  // namespace quorvel
