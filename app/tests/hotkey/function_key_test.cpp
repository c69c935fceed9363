/*
 * Checks how settings become hot keys: parse_hotkey turns one string into a function key or
 * nothing, and read_hold_keys pulls a list of key names out of the settings object.
 */
#include "hotkey/function_key.h"

#include <gtest/gtest.h>

#include "hotkey/hold_keys.h"

namespace quorvel {
namespace {

// Numbers run from 1 to 24 with no leading zero. White space around the text is trimmed, but a
// space inside it, as in "F 9", gives no key.
TEST(FunctionKeyTest, ParseHotkey) {
    const struct {
        const char * text;
        int number;  // 0: none
    } cases[] = {
        {"f9", 9},
        {"F12", 12},
        {" F12 ", 12},
        {"\t f1\n", 1},
        {"f24", 24},
        {"\xe3\x80\x80"
         "f3",
         3},
        {"f0", 0},
        {"f25", 0},
        {"f09", 0},
        {"F 9", 0},
        {"", 0},
        {"f", 0},
        {"g9", 0},
        {"f100", 0},
        {"f-1", 0},
        {"F9x", 0},
        {"\xef\xbc\xa6"
         "9",
         0},
    };
    for (const auto & c : cases) {
        const auto key = parse_hotkey(c.text);
        if (c.number == 0) {
            EXPECT_FALSE(key.has_value()) << c.text;
        } else {
            ASSERT_TRUE(key.has_value()) << c.text;
            EXPECT_EQ(key->number, c.number) << c.text;
            EXPECT_EQ(key->name(), "F" + std::to_string(c.number));
        }
    }
}

TEST(FunctionKeyTest, ReadHoldKeysTakesStringItems) {
    // Order, duplicates and spelling are kept; only items that are not strings drop out.
    EXPECT_EQ(read_hold_keys(Json::parse(R"({"hold_keys": ["fn", 3, "Fn", null, "fn"]})")),
              (std::vector<std::string>{"fn", "Fn", "fn"}));
    EXPECT_TRUE(read_hold_keys(Json::parse(R"({"hold_keys": "fn"})")).empty());
    EXPECT_TRUE(read_hold_keys(Json::parse("{}")).empty());
}

}  // namespace
}  // namespace quorvel
