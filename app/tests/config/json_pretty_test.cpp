/*
 * Checks the indented JSON text used for settings: two blanks for each level, empty objects and
 * arrays kept on one line, and numbers and escapes in a fixed form. Each sample is also parsed
 * back, so the layout cannot change a value.
 */
#include "config/json_pretty.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(JsonPrettyTest, Layout) {
    const struct {
        const char * json;
        const char * text;
    } cases[] = {
        {"{}", "{}"},
        {"[]", "[]"},
        {R"({"a": {}, "b": [], "c": null})", "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": null\n}"},
        {R"({"n": [1, -2, 2.5, 16000.0, 1e300, 18446744073709551615]})",
         "{\n  \"n\": [\n    1,\n    -2,\n    2.5,\n    16000.0,\n    1e+300,\n    18446744073709551615\n  ]\n}"},
        {R"({"o": {"x": [true, {"y": false}]}})",
         "{\n  \"o\": {\n    \"x\": [\n      true,\n      {\n        \"y\": false\n      }\n    ]\n  }\n}"},
        {R"("\b\t\n\f\r\"\\/ \u0000\u001f~")", R"("\b\t\n\f\r\"\\/ \u0000\u001f~")"},
    };
    for (const auto & c : cases) {
        const AppConfig value = AppConfig::parse(c.json);
        const std::string text = write_json_pretty(value, 0);
        EXPECT_EQ(text, c.text) << c.json;
        // Reading the text back guards number types as well: 16000.0 keeps its ".0", and
        // 18446744073709551615, the largest unsigned 64-bit value, must not turn into a rounded
        // fraction.
        EXPECT_EQ(AppConfig::parse(text), value) << c.json;
    }
    // Written inside an object at depth 1, the closing bracket is indented to that depth.
    EXPECT_EQ(write_json_pretty(AppConfig::parse("[1]"), 1), "[\n    1\n  ]");
}

}  // namespace
}  // namespace quorvel
