// Turning a model file into a model: the file sniff, the legacy loaders or the registry's load
// hook, and the role check.
#pragma once

#include "sornak.h"

namespace sornak {

// The body of sornak_model_load_file, without its exception containment. *out is null first; a
// model left in *out on failure is destroyed here, except when an exception escapes (the caller
// destroys it then).
sornak_status load_model_file(const char * path, const sornak_model_load_params * params, sornak_model ** out);

}  // namespace sornak
