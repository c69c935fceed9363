// Keeps exceptions inside the library: every public entry point that can fail runs its body
// through contain_api, which turns an escaping exception into a status and a log line naming
// the entry point.
#pragma once

#include <exception>
#include <new>

#include "core/log.h"
#include "sornak.h"

namespace sornak {

// Allocation failure: "<function>: out of memory", 7. Any other standard exception:
// "<function>: caught backend exception: <what>", 8. Anything else:
// "<function>: caught unknown backend exception", 8.
template <typename Body>
sornak_status contain_api(const char * function, Body && body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        log_message(kLogError, "%s: out of memory", function);
        return SORNAK_STATUS_OUT_OF_MEMORY;
    } catch (const std::exception & e) {
        log_message(kLogError, "%s: caught backend exception: %s", function, e.what());
        return SORNAK_STATUS_BACKEND_ERROR;
    } catch (...) {
        log_message(kLogError, "%s: caught unknown backend exception", function);
        return SORNAK_STATUS_BACKEND_ERROR;
    }
}

}  // namespace sornak
