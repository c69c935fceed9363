// Loads ggml's back-end modules (shared objects in ggml's back-end folder) into ggml's back-end
// registry, asking the installed filter before each one.
#pragma once

namespace sornak {

// Asked with a module's registration name ("cpu", "blas", "vulkan", ...) before it is loaded; zero
// skips it. The last call wins; null loads everything.
using BackendFilter = int (*)(const char * registration_name);
void set_backend_filter(BackendFilter filter);

// Loads the modules once per process (thread-safe; later calls return at once): the best CPU
// variant this processor supports, then every other module the filter allows. The folder is
// SORNAK_BACKEND_DIR when set, else ggml's installed back-end folder. Call it before looking
// devices up in ggml's registry; `select_backends` calls it itself.
void load_backends();

}  // namespace sornak
