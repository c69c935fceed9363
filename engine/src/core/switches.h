// The engine's SORNAK_ environment switches.
#pragma once

namespace sornak {

// The variable's value, or null when it is unset or empty.
const char * getenv_nonempty(const char * name);

// On when set, not empty and not starting with '0' ("1", "yes", "true" are on).
bool env_truthy(const char * name);

// Overrides a session's two flash-attention flags: SORNAK_NO_FLASH turns both off, then
// SORNAK_FORCE_FLASH turns both on (it wins when both are set).
void apply_flash_env(bool * flag_a, bool * flag_b);

}  // namespace sornak
