// The update manifest as a download supplies it: parsed, its package chosen for this computer and
// its version compared with the running one.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/update_manifest.h"
#include "update/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const auto manifest = quorvel::parse_update_manifest(std::string_view(reinterpret_cast<const char *>(data), size));
    if (!manifest) return 0;
    (void)quorvel::package_for(*manifest, quorvel::update_platform_keys());
    (void)quorvel::is_newer_version(manifest->version, "0.3.1");
    (void)quorvel::compare_versions("0.3.1", manifest->version);
    return 0;
}
