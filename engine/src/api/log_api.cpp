#include "api/contain.h"
#include "core/log.h"
#include "sornak.h"

extern "C" void sornak_log_silent(int, const char *, void *) {}

extern "C" sornak_status sornak_set_log_callback(sornak_log_callback callback, void * user_data) {
    return sornak::contain_api("sornak_set_log_callback", [&] {
        // The sink knows its own silent function; the public one is only its name outside.
        sornak::set_log_callback(callback == &sornak_log_silent ? &sornak::log_silent : callback, user_data);
        return SORNAK_STATUS_OK;
    });
}
