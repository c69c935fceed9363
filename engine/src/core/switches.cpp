/*
 * Reads switches from the environment, taking an empty variable as unset; the first character
 * alone decides, so "01" is off and "no" is on.
 */
#include "core/switches.h"

#include <cstdlib>

namespace sornak {

const char * getenv_nonempty(const char * name) {
    const char * v = std::getenv(name);
    return (v && *v) ? v : nullptr;
}

bool env_truthy(const char * name) {
    const char * v = getenv_nonempty(name);
    return v && v[0] != '0';
}

void apply_flash_env(bool * flag_a, bool * flag_b) {
    if (env_truthy("SORNAK_NO_FLASH")) *flag_a = *flag_b = false;
    if (env_truthy("SORNAK_FORCE_FLASH")) *flag_a = *flag_b = true;
}

}  // namespace sornak
