#include "sornak.h"

// The text comes from the engine's CMake project version.
extern "C" const char * sornak_version(void) { return SORNAK_VERSION_TEXT; }
