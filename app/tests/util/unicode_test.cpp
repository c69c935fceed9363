// Lower-casing with the full Unicode tables whatever locales the computer has.
#include "util/unicode.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "support/isolated.h"

namespace quorvel {
namespace {

const struct {
    const char *text, *lower;
} kLowerCases[] = {
    {"HeLLo 42", "hello 42"},
    {"\xc3\x89"
     "COLE",
     "\xc3\xa9"
     "cole"},                                                                                  // ÉCOLE
    {"\xce\xa3\xce\x9f\xce\xa6\xce\x99\xce\x91", "\xcf\x83\xce\xbf\xcf\x86\xce\xb9\xce\xb1"},  // ΣΟΦΙΑ, no final form
    {"\xd0\x9c\xd0\x9e\xd0\xa1\xd0\x9a\xd0\x92\xd0\x90", "\xd0\xbc\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0"},  // МОСКВА
    {"\xc4\xb0stanbul", "i\xcc\x87stanbul"},   // İ: two characters
    {"\xe1\xba\x9e", "\xc3\x9f"},              // ẞ
    {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},  // Deseret 𐐀, outside the first plane
    {"\xe6\x97\xa5\xe6\x9c\xac \xc3\x9f", "\xe6\x97\xa5\xe6\x9c\xac \xc3\x9f"},  // no case
    {"A\xff"
     "B",
     "a\xef\xbf\xbd"
     "b"},  // an invalid byte becomes U+FFFD
};

// Run with the C library's locales out of reach and the process locale "C".
TEST(UnicodeTest, ToLowerNeedsNoLocale) {
    const auto r = sornak::test::run_isolated({{"LOCPATH", "/nonexistent"}, {"LC_ALL", "C"}}, [] {
        std::setlocale(LC_ALL, "");
        int failures = 0;
        for (const auto & c : kLowerCases) {
            if (to_lower(c.text) != c.lower) {
                std::fprintf(stderr, "%s\n", c.text);
                ++failures;
            }
        }
        return failures;
    });
    EXPECT_EQ(r.exit_code, 0) << r.output;
    for (const auto & c : kLowerCases) EXPECT_EQ(to_lower(c.text), c.lower) << c.text;
}

}  // namespace
}  // namespace quorvel
