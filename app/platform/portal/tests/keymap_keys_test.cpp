// The keys a remote keyboard clicks for each character, in keymaps compiled by the keymap library
// itself: the US layout a desktop without a keymap means, a German one whose @ needs AltGr, and two
// layouts where the active group decides.
#include "keymap_keys.h"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <string>
#include <vector>

namespace quorvel::portal {
namespace {

// evdev codes
constexpr uint32_t kEsc1 = 2, kKey3 = 4, kKey4 = 5, kKey9 = 10, kTab = 15, kQ = 16, kE = 18, kU = 22, kEnter = 28,
                   kCtrl = 29, kA = 30, kF = 33, kApostrophe = 40, kShift = 42, kSpace = 57, kAltGr = 100;

std::string keymap_text(const char * layout) {
    xkb_context * context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    const xkb_rule_names names{"evdev", "pc105", layout, "", ""};
    xkb_keymap * keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    char * text = keymap ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
    std::string out = text ? text : "";
    free(text);
    if (keymap) xkb_keymap_unref(keymap);
    xkb_context_unref(context);
    return out;
}

using Strokes = std::vector<KeyStroke>;

// Ctrl+Shift+U, the hex digits' keys on a US-like layout, space.
Strokes unicode_entry(std::initializer_list<uint32_t> digits) {
    Strokes strokes{{{kCtrl, kShift}, kU}};
    for (uint32_t digit : digits) strokes.push_back({{}, digit});
    strokes.push_back({{}, kSpace});
    return strokes;
}

TEST(KeymapKeysTest, UsLayoutTypesWhatItHasAndEntersTheRestByCode) {
    auto keys = KeymapKeys::default_keymap();
    ASSERT_TRUE(keys.ok()) << keys.error();
    const struct {
        char32_t ch;
        Strokes strokes;
    } cases[] = {
        {U'a', {{{}, kA}}},
        {U'A', {{{kShift}, kA}}},
        {U'!', {{{kShift}, kEsc1}}},
        {U' ', {{{}, kSpace}}},
        {U'\n', {{{}, kEnter}}},
        {U'\t', {{{}, kTab}}},
        {U'\u00e9', unicode_entry({kE, kKey9})},
        {U'\U0001f3a4', unicode_entry({kEsc1, kF, kKey3, kA, kKey4})},
    };
    for (const auto & c : cases) {
        auto strokes = keys->strokes_for(c.ch);
        ASSERT_TRUE(strokes.has_value()) << static_cast<unsigned>(c.ch);
        EXPECT_EQ(*strokes, c.strokes) << static_cast<unsigned>(c.ch);
    }
    EXPECT_EQ(keys->control_key(), kCtrl);
    // A control character has no key and no code to enter.
    EXPECT_FALSE(keys->strokes_for(U'\a').has_value());
}

TEST(KeymapKeysTest, DesktopKeymapTextWithALevelThreeCharacter) {
    auto keys = KeymapKeys::from_text(keymap_text("de") + std::string(1, '\0'));
    ASSERT_TRUE(keys.ok()) << keys.error();
    EXPECT_EQ(keys->strokes_for(U'\u00e4'), Strokes({{{}, kApostrophe}}));
    EXPECT_EQ(keys->strokes_for(U'@'), Strokes({{{kAltGr}, kQ}}));
    EXPECT_EQ(keys->strokes_for(U'\u20ac'), Strokes({{{kAltGr}, kE}}));
    EXPECT_FALSE(KeymapKeys::from_text("xkb_keymap { this is not a keymap").ok());
}

TEST(KeymapKeysTest, TheActiveGroupChoosesTheLayout) {
    auto keys = KeymapKeys::from_text(keymap_text("us,de"));
    ASSERT_TRUE(keys.ok()) << keys.error();
    EXPECT_EQ(keys->strokes_for(U'\u00e4', 1), Strokes({{{}, kApostrophe}}));
    EXPECT_EQ(keys->strokes_for(U'\u00e4', 0), unicode_entry({kE, kKey4}));
}

}  // namespace
}  // namespace quorvel::portal
