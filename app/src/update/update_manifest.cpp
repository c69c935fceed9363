/*
 * Parses the release manifest into a version, optional notes and a package per platform, then
 * picks the package for this computer. Parsing is strict and stops at the first fault with a
 * one-line reason, so a returned manifest has a readable version and complete packages. Its
 * platforms may still be empty, in which case package_for finds nothing.
 */
#include "update/update_manifest.h"

#include <nlohmann/json.hpp>

#include "update/version.h"
#include "util/json_error.h"

namespace quorvel {
namespace {

using nlohmann::json;

#if defined(__x86_64__)
// Chosen by the build's target and not by the machine: a 32-bit x86 build on a 64-bit system still
// asks for i686.
constexpr char kArch[] = "x86_64";
#elif defined(__aarch64__)
constexpr char kArch[] = "aarch64";
#elif defined(__i386__)
constexpr char kArch[] = "i686";
#elif defined(__arm__)
constexpr char kArch[] = "armv7";
#else
constexpr char kArch[] = "unknown";
#endif

// The contains test has to come first, since operator[] on a const object requires the key to
// exist.
bool is_text(const json & object, const char * key) { return object.contains(key) && object[key].is_string(); }

}  // namespace

Result<UpdateManifest> parse_update_manifest(std::string_view text) {
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::exception & e) {
        return Error{"the release manifest is not JSON: " + json_error_text(e)};
    }
    if (!doc.is_object()) return Error{"the release manifest is not a JSON object"};
    if (!is_text(doc, "version")) return Error{"the release manifest has no \"version\" text"};
    UpdateManifest manifest;
    manifest.version = doc["version"].get<std::string>();
    // Comparing the version with itself only tests whether it can be read as one.
    if (!compare_versions(manifest.version, manifest.version))
        return Error{"the release manifest's version \"" + manifest.version + "\" is not a version"};
    if (doc.contains("notes") && !doc["notes"].is_null()) {
        if (!doc["notes"].is_string()) return Error{"the release manifest's \"notes\" is not text"};
        manifest.notes = doc["notes"].get<std::string>();
    }
    if (!doc.contains("platforms") || !doc["platforms"].is_object())
        return Error{"the release manifest has no \"platforms\" object"};
    // One incomplete entry fails the whole manifest, even when it is for another platform.
    for (const auto & [key, entry] : doc["platforms"].items()) {
        if (!entry.is_object() || !is_text(entry, "url") || !is_text(entry, "signature"))
            return Error{"the release manifest's platform \"" + key + "\" lacks a \"url\" or \"signature\" text"};
        manifest.platforms[key] = {entry["url"].get<std::string>(), entry["signature"].get<std::string>()};
    }
    return manifest;
}

std::vector<std::string> update_platform_keys() {
    const std::string platform = std::string("linux-") + kArch;
    // Most specific first, as package_for takes the first key that matches: linux-x86_64-tar.gz,
    // then linux-x86_64.
    return {platform + "-tar.gz", platform};
}

std::optional<UpdatePackage> package_for(const UpdateManifest & manifest, const std::vector<std::string> & keys) {
    for (const auto & key : keys)
        if (const auto it = manifest.platforms.find(key); it != manifest.platforms.end()) return it->second;
    return std::nullopt;
}

}  // namespace quorvel
