/*
 * Decides which ggml back ends may register. A registration name maps to a kind bit, which is
 * tested against the mask parsed from SORNAK_BACKENDS; the CPU bit is added at the test, so no
 * list can exclude the CPU.
 */
#include "backend/backend_filter.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/switches.h"

namespace sornak {
namespace {

struct NamedBit {
    const char * name;
    uint32_t bit;
};

// Several registrations can share one kind: blas and zendnn follow cpu, and hip is the name behind
// what the list calls rocm.
constexpr NamedBit kRegistrationNames[] = {
    {"cpu", kBackendBitCpu},       {"blas", kBackendBitCpu},  {"zendnn", kBackendBitCpu}, {"metal", kBackendBitMetal},
    {"vulkan", kBackendBitVulkan}, {"cuda", kBackendBitCuda}, {"hip", kBackendBitRocm},
};

constexpr NamedBit kListNames[] = {
    {"cpu", kBackendBitCpu},   {"metal", kBackendBitMetal}, {"vulkan", kBackendBitVulkan}, {"cuda", kBackendBitCuda},
    {"rocm", kBackendBitRocm}, {"other", kBackendBitOther}, {"all", kBackendBitsAll},
};

// "all", or "cpu" followed by every further allowed kind.
void describe_mask(uint32_t mask, char * out, size_t size) {
    if (mask == kBackendBitsAll) {
        std::snprintf(out, size, "all");
        return;
    }
    std::snprintf(out, size, "cpu");
    for (const NamedBit & nb : kListNames) {
        if (nb.bit == kBackendBitCpu || nb.bit == kBackendBitsAll || !(mask & nb.bit)) continue;
        // Appends at the current terminator; the remaining size bounds the write, so a long list
        // would be cut off.
        const size_t used = std::strlen(out);
        std::snprintf(out + used, size - used, ",%s", nb.name);
    }
}

}  // namespace

uint32_t backend_bit_of(const char * registration_name) {
    const char * name = registration_name ? registration_name : "";
    for (const NamedBit & nb : kRegistrationNames)
        if (strcasecmp(name, nb.name) == 0) return nb.bit;
    return kBackendBitOther;
}

uint32_t backend_mask_from_list(const char * value) {
    // An unset or empty list allows everything, whereas a list of unknown names only yields 0,
    // which leaves just the CPU.
    if (!value || !*value) return kBackendBitsAll;
    uint32_t mask = 0;
    bool ignored = false;
    const std::string list(value);
    size_t pos = 0;
    while (pos < list.size()) {
        // No further separator gives npos, which the minimum turns into the list's end. In "cuda,
        // vulkan" the space after the comma makes an empty piece, which is skipped.
        const size_t end = std::min(list.find_first_of(", \t", pos), list.size());
        if (end > pos) {
            const std::string piece = list.substr(pos, end - pos);
            bool known = false;
            for (const NamedBit & nb : kListNames) {
                if (strcasecmp(piece.c_str(), nb.name) == 0) {
                    mask |= nb.bit;
                    known = true;
                }
            }
            ignored |= !known;
        }
        pos = end + 1;
    }
    if (ignored) {
        char effective[64];
        // The CPU bit is added here so the message shows what the filter will really allow.
        describe_mask(mask | kBackendBitCpu, effective, sizeof effective);
        log_message(kLogError,
                    "SORNAK_BACKENDS='%s': unknown backend name(s) ignored; it now allows: %s (valid: cpu, metal, "
                    "vulkan, cuda, rocm, other, all)",
                    value, effective);
    }
    return mask;
}

uint32_t allowed_backends_from_env() {
    // Parsed once, on first use: later changes to the variable have no effect and a bad list is
    // reported once.
    static const uint32_t mask = backend_mask_from_list(getenv_nonempty("SORNAK_BACKENDS"));
    return mask;
}

int backend_registration_filter(const char * registration_name) {
    // A name missing from the table carries the "other" bit, so it needs that bit in the mask.
    const uint32_t allowed = backend_bit_of(registration_name) & (allowed_backends_from_env() | kBackendBitCpu);
    if (!allowed) {
        char text[160];
        std::snprintf(text, sizeof text, "backend '%s' not registered: excluded by allowed-backend mask",
                      registration_name ? registration_name : "(null)");
        log_to_callback(kLogDebug, text);
    }
    return allowed != 0;
}

}  // namespace sornak
