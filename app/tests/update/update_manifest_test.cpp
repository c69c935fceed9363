/*
 * Parses the JSON release manifest and picks from it the package for the running platform. The
 * tests cover the fields that are read, the error given for each malformed manifest, and the order
 * in which the platform keys are tried. Parsing returns a result that holds either the manifest or
 * an error text, so the tests check ok() before they use the manifest.
 */
#include "update/update_manifest.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(UpdateManifestTest, ReadsVersionNotesAndPlatforms) {
    const auto manifest = parse_update_manifest(R"({"version": "0.4.0", "notes": "Faster.", "pub_date": "2026-01-01",
        "platforms": {"linux-x86_64": {"url": "https://example.invalid/q.tar.gz", "signature": "c2ln"},
                      "linux-aarch64-tar.gz": {"url": "https://example.invalid/a.tar.gz", "signature": "YQ=="}}})");
    ASSERT_TRUE(manifest.ok()) << manifest.error();
    EXPECT_EQ(manifest->version, "0.4.0");
    EXPECT_EQ(manifest->notes, "Faster.");
    // Stops here on a wrong count, before at() could throw for a missing platform.
    ASSERT_EQ(manifest->platforms.size(), 2u);
    EXPECT_EQ(manifest->platforms.at("linux-x86_64").url, "https://example.invalid/q.tar.gz");
    EXPECT_EQ(manifest->platforms.at("linux-x86_64").signature, "c2ln");

    // Notes that are absent and notes that are null both give no value, and neither is an error.
    // An empty platforms object is accepted too.
    for (const char * without :
         {R"({"version": "1.0.0", "platforms": {}})", R"({"version": "1.0.0", "notes": null, "platforms": {}})"}) {
        const auto m = parse_update_manifest(without);
        ASSERT_TRUE(m.ok()) << m.error();
        EXPECT_EQ(m->notes, std::nullopt);
    }
}

// Only the start of each error is compared, since the JSON case goes on with further detail after
// its colon. A version that is missing and one that is a number share one message, while text that
// is no version gets its own.
TEST(UpdateManifestTest, RefusesMalformed) {
    const struct {
        const char * text;
        const char * reason;
    } cases[] = {
        {"{", "the release manifest is not JSON: "},
        {"[]", "the release manifest is not a JSON object"},
        {R"({"platforms": {}})", "the release manifest has no \"version\" text"},
        {R"({"version": 4, "platforms": {}})", "the release manifest has no \"version\" text"},
        {R"({"version": "soon", "platforms": {}})", "the release manifest's version \"soon\" is not a version"},
        {R"({"version": "1.0.0", "notes": 3, "platforms": {}})", "the release manifest's \"notes\" is not text"},
        {R"({"version": "1.0.0"})", "the release manifest has no \"platforms\" object"},
        {R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "https://x/y"}}})",
         "the release manifest's platform \"linux-x86_64\" lacks a \"url\" or \"signature\" text"},
    };
    for (const auto & c : cases) {
        const auto m = parse_update_manifest(c.text);
        ASSERT_FALSE(m.ok()) << c.text;
        EXPECT_EQ(m.error().rfind(c.reason, 0), 0u) << m.error();
    }
}

TEST(UpdateManifestTest, PicksThisPlatformThenItsFallback) {
    const auto keys = update_platform_keys();
    ASSERT_EQ(keys.size(), 2u);
    // The more specific key comes first, as package_for takes the earliest key the manifest has.
    EXPECT_EQ(keys[0], keys[1] + "-tar.gz");
    EXPECT_EQ(keys[1].rfind("linux-", 0), 0u);

    // Starts with only the generic key of this platform, so the lookup must miss keys[0] and fall
    // back to keys[1]. The Windows entry must not be picked.
    UpdateManifest manifest{
        "1.0.0", std::nullopt, {{keys[1], {"https://x/generic", "g"}}, {"windows-x86_64", {"w", "w"}}}};
    EXPECT_EQ(package_for(manifest, keys)->url, "https://x/generic");
    // With both keys present the tarball entry wins over the generic one.
    manifest.platforms[keys[0]] = {"https://x/tarball", "t"};
    EXPECT_EQ(package_for(manifest, keys)->url, "https://x/tarball");
    manifest.platforms.clear();
    EXPECT_EQ(package_for(manifest, keys), std::nullopt);
}

}  // namespace
}  // namespace quorvel
