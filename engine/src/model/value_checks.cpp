/*
 * Tests single numbers against a range and turns a bad one into a log line and a status. A value
 * in range returns OK silently; otherwise the caller gets what log_load_error returns. No state is
 * kept, so the checks can run in any order.
 */
#include "model/value_checks.h"

#include <cmath>

#include "core/log.h"

namespace sornak {

sornak_status check_epsilon(const char * name, const char * key, float value) {
    // NaN would already fail the comparison, but positive infinity passes it, so isfinite is
    // needed.
    if (std::isfinite(value) && value >= 0.0f) return SORNAK_STATUS_OK;
    return log_load_error(name, "%s (%g) must be finite and at least 0", key, static_cast<double>(value));
}

sornak_status check_epsilons(const char * name, std::initializer_list<std::pair<const char *, float>> epsilons) {
    for (const auto & [key, value] : epsilons)
        if (const sornak_status st = check_epsilon(name, key, value); st != SORNAK_STATUS_OK) return st;
    return SORNAK_STATUS_OK;
}

sornak_status check_count(const char * name, const char * key, int64_t value) {
    if (value >= 1) return SORNAK_STATUS_OK;
    return log_load_error(name, "%s (%lld) must be at least 1", key, static_cast<long long>(value));
}

sornak_status check_divides(const char * name, const char * key, int64_t value, const char * total_key, int64_t total) {
    // The first test guards the remainder against division by zero. With a total of 512, 8 passes
    // and 7 is refused (remainder 1).
    if (value >= 1 && total % value == 0) return SORNAK_STATUS_OK;
    return log_load_error(name, "%s (%lld) must be at least 1 and divide %s (%lld)", key, static_cast<long long>(value),
                          total_key, static_cast<long long>(total));
}

sornak_status check_index(const char * name, const char * key, int64_t value, const char * table, int64_t size) {
    if (value >= 0 && value < size) return SORNAK_STATUS_OK;
    return log_load_error(name, "%s (%lld) is outside the %lld entries of %s", key, static_cast<long long>(value),
                          static_cast<long long>(size), table);
}

}  // namespace sornak
