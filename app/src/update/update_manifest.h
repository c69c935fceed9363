// The release manifest: the newest version, its notes and one package per platform.
//   {"version": "1.4.0", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://.../quorvel.tar.gz", "signature": "<base64>"}}}
// "signature" is the base64 of the package's minisign signature file.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace quorvel {

struct UpdatePackage {
    std::string url;
    std::string signature;
};

struct UpdateManifest {
    std::string version;
    std::optional<std::string> notes;
    std::map<std::string, UpdatePackage> platforms;
};

// Fails with a one-line reason when the text is not such a manifest.
Result<UpdateManifest> parse_update_manifest(std::string_view text);

// This computer's platform keys, the package-specific one first, then the fallback.
std::vector<std::string> update_platform_keys();

// The package of the first of `keys` that the manifest names.
std::optional<UpdatePackage> package_for(const UpdateManifest & manifest, const std::vector<std::string> & keys);

}  // namespace quorvel
