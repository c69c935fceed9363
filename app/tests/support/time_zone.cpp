/*
 * Calls tzset() after each change of TZ, so local time conversions follow it.
 */
#include "support/time_zone.h"

#include <ctime>

namespace quorvel::test {

ScopedTimeZone::ScopedTimeZone(const std::string & rule) {
    tz_.emplace("TZ", rule);
    tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    tz_.reset();
    tzset();
}

}  // namespace quorvel::test
