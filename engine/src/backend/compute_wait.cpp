/*
 * Decides from two environment strings whether idle compute threads stop spinning early. A spin
 * count that parses settles the answer alone; a missing or unreadable one leaves it to the wait
 * policy, and with neither the answer is false.
 */
#include "backend/compute_wait.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace sornak {
namespace {

// libgomp's syntax: a count with an optional k, M, G or T, or "infinite" / "infinity".
bool parse_spin_count(const char * text, long long * out) {
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    if (strncasecmp(text, "infinit", 7) == 0) {
        *out = -1;  // never sleeps
        return true;
    }
    char * end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    // strtoull accepts a minus sign and wraps the value, so the sign is refused here. A count too
    // large for the type sets errno and is refused too.
    if (end == text || errno != 0 || *text == '-') return false;
    while (std::isspace(static_cast<unsigned char>(*end))) ++end;
    unsigned long long scale = 1;
    switch (std::tolower(static_cast<unsigned char>(*end))) {
        case 'k':
            scale = 1000ULL;
            break;
        case 'm':
            scale = 1000ULL * 1000;
            break;
        case 'g':
            scale = 1000ULL * 1000 * 1000;
            break;
        case 't':
            scale = 1000ULL * 1000 * 1000 * 1000;
            break;
        case '\0':
            break;
        default:
            return false;
    }
    // Only a suffix letter raises the scale, so this steps over that letter; anything but blanks
    // after it, as in "10kb", makes the count unreadable.
    if (scale > 1) ++end;
    while (std::isspace(static_cast<unsigned char>(*end))) ++end;
    if (*end != '\0') return false;
    *out = v > 0x7fffffffffffffffULL / scale ? -1 : static_cast<long long>(v * scale);
    return true;
}

}  // namespace

bool compute_waits_short(const char * spin_count, const char * wait_policy) {
    long long spins = 0;
    // "10k" gives 10000, just within the limit, and "11k" does not; the -1 of an endless or
    // overflowing count fails the lower bound.
    if (spin_count && parse_spin_count(spin_count, &spins)) return spins >= 0 && spins <= kShortSpinLimit;
    if (!wait_policy) return false;
    while (std::isspace(static_cast<unsigned char>(*wait_policy))) ++wait_policy;
    if (strncasecmp(wait_policy, "passive", 7) != 0) return false;
    for (const char * rest = wait_policy + 7; *rest; ++rest)
        if (!std::isspace(static_cast<unsigned char>(*rest))) return false;
    return true;
}

bool compute_waits_short() {
    return compute_waits_short(std::getenv("GOMP_SPINCOUNT"), std::getenv("OMP_WAIT_POLICY"));
}

}  // namespace sornak
