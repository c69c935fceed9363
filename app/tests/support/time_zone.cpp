#include "support/time_zone.h"

#include <cstdlib>
#include <ctime>

namespace quorvel::test {

ScopedTimeZone::ScopedTimeZone(const std::string & rule) {
    if (const char * old = std::getenv("TZ")) old_ = old;
    setenv("TZ", rule.c_str(), 1);
    tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    if (old_)
        setenv("TZ", old_->c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

}  // namespace quorvel::test
