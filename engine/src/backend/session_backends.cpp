/*
 * Builds a session's back ends all or nothing: ensure() starts one per device of the model's list,
 * and a failure frees those already made.
 */
#include "backend/session_backends.h"

#include "backend/device_select.h"
#include "backend/teardown.h"
#include "core/log.h"

namespace sornak {

bool SessionBackends::ensure(const std::vector<ggml_backend_t> & model_backends, const char * name) {
    if (!backends_.empty() && backends_.size() == model_backends.size()) return true;
    clear();
    for (ggml_backend_t shared : model_backends) {
        // A null entry gives a null device and so takes the same failure path as a device that
        // does not start.
        ggml_backend_dev_t device = shared ? ggml_backend_get_device(shared) : nullptr;
        ggml_backend_t own = device ? init_device_contained(device, name) : nullptr;
        if (!own) {
            log_message(kLogError, "%s: no compute back end of the session's own on device %s", name,
                        device_name(device));
            clear();
            return false;
        }
        backends_.push_back(own);
    }
    return true;
}

void SessionBackends::clear() {
    for (ggml_backend_t b : backends_) backend_free_contained(b);
    backends_.clear();
}

}  // namespace sornak
