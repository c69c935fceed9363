/*
 * Checks the syntax of update addresses and that the public key is taken from the environment.
 * url_syntax_error returns nothing for a well-formed address and otherwise the reason as text.
 */
#include "update/update_source.h"

#include <gtest/gtest.h>

#include "support/files.h"

namespace quorvel {
namespace {

TEST(UpdateSourceTest, UrlSyntax) {
    // Only syntax is judged, so ftp and mailto pass. The "//" and the host are demanded of web
    // addresses, which is why "mailto:someone" is fine while "https:/host" below is not.
    for (const char * good : {"https://updates.example.invalid/quorvel/latest.json", "http://127.0.0.1:8443/x",
                              "https://user@host", "ftp://host/file", "mailto:someone"})
        EXPECT_EQ(url_syntax_error(good), std::nullopt) << good;
    const struct {
        const char *text, *why;
    } bad[] = {
        {"", "the text is empty"},
        {"updates.example.invalid/latest.json", "there is no scheme (such as \"https:\")"},
        {"://host", "there is no scheme (such as \"https:\")"},
        {"1https://host", "the scheme does not start with a letter"},
        {"ht tps://host", "the scheme holds a character that no scheme may have"},
        {"https://host/a b", "it holds a space or a control character"},
        {"https:/host", "a web address needs \"//\" and a host after its scheme"},
        {"https://", "the address names no host"},
        {"https://:443/x", "the address names no host"},
    };
    for (const auto & b : bad) EXPECT_EQ(url_syntax_error(b.text), b.why) << b.text;
    EXPECT_EQ(url_scheme("HTTPS://host"), "https");
}

TEST(UpdateSourceTest, PublicKeyFromTheEnvironment) {
    // Must be set before configured_update_source() is called, which has to pass the key on
    // unchanged.
    test::ScopedEnv key{"QUORVEL_UPDATE_PUBKEY", "a key"};
    EXPECT_EQ(configured_update_source().pubkey, "a key");
}

}  // namespace
}  // namespace quorvel
