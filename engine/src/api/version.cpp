#include "sornak.h"

extern "C" const char * sornak_version(void) { return "0.4.1"; }
