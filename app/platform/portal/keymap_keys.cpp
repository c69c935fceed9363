/*
 * Works out which key clicks type a character by compiling a keymap with xkbcommon and searching
 * it. strokes_for first asks stroke_in_layout, which turns the character into a keysym, lets
 * stroke_for_sym look for a key and modifiers, and stores the answer in found_. If the layout
 * lacks the character, strokes_for spells it as a Unicode entry built from further lookups.
 * Internally the keys are XKB codes; what leaves the class is an evdev code. found_ is written
 * without a lock, so calls on one object must not overlap.
 */
#include "keymap_keys.h"

#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <string>
#include <utility>

namespace quorvel::portal {
namespace {

// evdev codes are the keymap's codes less 8.
constexpr uint32_t kEvdevOffset = 8;

// The last key whose first level is `sym`: keymaps put the keys a keyboard really has (Right Alt as
// the level 3 key) after the spare codes that carry the same symbol.
std::optional<uint32_t> key_with_sym(xkb_keymap * keymap, xkb_keysym_t sym) {
    // Only the first layout and its first level are examined. Codes below kEvdevOffset are passed
    // over, so whoever subtracts the offset from the result cannot wrap below zero: 50 becomes 42.
    const xkb_keycode_t min = xkb_keymap_min_keycode(keymap), max = xkb_keymap_max_keycode(keymap);
    std::optional<uint32_t> found;
    for (xkb_keycode_t code = min; code <= max; ++code) {
        const xkb_keysym_t * syms = nullptr;
        if (code >= kEvdevOffset && xkb_keymap_key_get_syms_by_level(keymap, code, 0, 0, &syms) == 1 && syms[0] == sym)
            found = code;
    }
    return found;
}

// The keysym a character's key carries: Return and Tab for their control characters.
xkb_keysym_t wanted_sym(char32_t ch) {
    if (ch == U'\n' || ch == U'\r') return XKB_KEY_Return;
    if (ch == U'\t') return XKB_KEY_Tab;
    // NoSymbol tells stroke_in_layout to convert the character itself.
    return XKB_KEY_NoSymbol;
}

}  // namespace

// Takes over the caller's references to both objects; the destructor gives them back.
KeymapKeys::KeymapKeys(xkb_context * context, xkb_keymap * keymap) : context_(context), keymap_(keymap) {
    shift_ = key_with_sym(keymap_, XKB_KEY_Shift_L);
    control_ = key_with_sym(keymap_, XKB_KEY_Control_L);
    // A level key the keymap lacks is left out, so the list may be shorter than three and a
    // position in it does not identify a particular modifier.
    for (xkb_keysym_t sym : {XKB_KEY_Shift_L, XKB_KEY_ISO_Level3_Shift, XKB_KEY_ISO_Level5_Shift})
        if (auto code = key_with_sym(keymap_, sym)) level_keys_.push_back(*code);
    for (const char * name : {XKB_MOD_NAME_SHIFT, XKB_MOD_NAME_CTRL, XKB_MOD_NAME_ALT, XKB_MOD_NAME_LOGO}) {
        const xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap_, name);
        if (index != XKB_MOD_INVALID) held_mask_ |= 1u << index;
    }
}

// The swap relies on the null pointers the members start with: they end up in the source, whose
// destructor then releases nothing.
KeymapKeys::KeymapKeys(KeymapKeys && other) noexcept { *this = std::move(other); }

// Swapping the two pointers leaves the target's former context and keymap with the source, whose
// destructor drops them, so each reference is released once.
KeymapKeys & KeymapKeys::operator=(KeymapKeys && other) noexcept {
    std::swap(context_, other.context_);
    std::swap(keymap_, other.keymap_);
    level_keys_ = std::move(other.level_keys_);
    control_ = other.control_;
    shift_ = other.shift_;
    held_mask_ = other.held_mask_;
    found_ = std::move(other.found_);
    return *this;
}

KeymapKeys::~KeymapKeys() {
    if (keymap_) xkb_keymap_unref(keymap_);
    if (context_) xkb_context_unref(context_);
}

std::optional<uint32_t> KeymapKeys::control_key() const {
    if (!control_) return std::nullopt;
    return *control_ - kEvdevOffset;
}

Result<KeymapKeys> KeymapKeys::from_text(std::string_view text) {
    xkb_context * context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context) return Error{"no keymap compiler"};
    // The desktop's buffer may end in NUL bytes.
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    // The compiler call takes no length and reads up to a NUL, which a string_view does not
    // promise.
    const std::string copy(text);
    xkb_keymap * keymap =
        xkb_keymap_new_from_string(context, copy.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) {
        xkb_context_unref(context);
        return Error{"the desktop's keymap could not be read"};
    }
    return KeymapKeys(context, keymap);
}

Result<KeymapKeys> KeymapKeys::default_keymap() {
    xkb_context * context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context) return Error{"no keymap compiler"};
    const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    xkb_keymap * keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) {
        xkb_context_unref(context);
        return Error{"no US keymap to type with"};
    }
    return KeymapKeys(context, keymap);
}

// Tries the key's levels of `group` with the level keys held in every combination, checking each
// in a fresh keyboard state: what the state says the key types is what the target will read.
std::optional<KeyStroke> KeymapKeys::stroke_for_sym(uint32_t sym, uint32_t group) {
    const xkb_keycode_t min = xkb_keymap_min_keycode(keymap_), max = xkb_keymap_max_keycode(keymap_);
    for (xkb_keycode_t code = min; code <= max; ++code) {
        if (code < kEvdevOffset) continue;
        const xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(keymap_, code);
        if (layouts == 0) continue;
        // A key with fewer layouts than `group` is judged by its first one. This only picks
        // candidates; the keyboard state below has the last word.
        const xkb_layout_index_t layout = group < layouts ? group : 0;
        bool carries = false;
        for (xkb_level_index_t level = 0; level < xkb_keymap_num_levels_for_key(keymap_, code, layout); ++level) {
            const xkb_keysym_t * syms = nullptr;
            if (xkb_keymap_key_get_syms_by_level(keymap_, code, layout, level, &syms) == 1 && syms[0] == sym)
                carries = true;
        }
        if (!carries) continue;
        // Each bit of `combo` stands for one level key. With Shift and the level 3 key, 0 holds
        // nothing, 1 Shift, 2 level 3 and 3 both. Counting up from 0 means a character that needs
        // no modifier gets none.
        const size_t combos = size_t{1} << level_keys_.size();
        for (size_t combo = 0; combo < combos; ++combo) {
            xkb_state * state = xkb_state_new(keymap_);
            if (!state) return std::nullopt;
            xkb_state_update_mask(state, 0, 0, 0, 0, 0, group);
            KeyStroke stroke{{}, code - kEvdevOffset};
            for (size_t i = 0; i < level_keys_.size(); ++i) {
                if (!(combo & (size_t{1} << i))) continue;
                xkb_state_update_key(state, level_keys_[i], XKB_KEY_DOWN);
                stroke.modifiers.push_back(level_keys_[i] - kEvdevOffset);
            }
            const bool types = xkb_state_key_get_one_sym(state, code) == sym;
            xkb_state_unref(state);
            if (types) return stroke;
        }
    }
    return std::nullopt;
}

// Misses are stored as well as hits, so a character the layout lacks costs the full keymap search
// once per group. For the euro sign the first search uses the legacy keysym 0x20ac and the second
// 0x010020ac.
std::optional<KeyStroke> KeymapKeys::stroke_in_layout(char32_t ch, uint32_t group) {
    const auto known = found_.find({ch, group});
    if (known != found_.end()) return known->second;
    xkb_keysym_t sym = wanted_sym(ch);
    if (sym == XKB_KEY_NoSymbol) sym = xkb_utf32_to_keysym(ch);
    std::optional<KeyStroke> stroke;
    if (sym != XKB_KEY_NoSymbol) stroke = stroke_for_sym(sym, group);
    // A layout may carry the character under its Unicode keysym rather than the legacy one.
    if (!stroke && ch >= 0x100 && sym != (0x01000000u | ch)) stroke = stroke_for_sym(0x01000000u | ch, group);
    found_[{ch, group}] = stroke;
    return stroke;
}

std::optional<std::vector<KeyStroke>> KeymapKeys::strokes_for(char32_t ch, uint32_t group) {
    if (auto stroke = stroke_in_layout(ch, group)) return std::vector<KeyStroke>{*stroke};
    // Checked after the direct lookup so that a newline can still be typed with Return. What is
    // refused here has no usable code point to spell: control characters, surrogates and values
    // past the end of Unicode.
    if (ch < 0x20 || (ch >= 0x7f && ch < 0xa0) || ch > 0x10ffff || (ch >= 0xd800 && ch < 0xe000)) return std::nullopt;
    auto u = stroke_in_layout(U'u', group);
    auto space = stroke_in_layout(U' ', group);
    if (!u || !space || !control_ || !shift_) return std::nullopt;
    // Only the key of `u` is used, because Control and Shift are supplied here. U+1F600 becomes
    // seven strokes: the opening chord, then 1, f, 6, 0, 0 and the space.
    std::vector<KeyStroke> strokes{{{*control_ - kEvdevOffset, *shift_ - kEvdevOffset}, u->key}};
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(ch));
    for (const char * digit = hex; *digit; ++digit) {
        // Each digit goes through the layout, so one that sits on a shifted level brings its own
        // modifiers. A single missing digit abandons the whole entry rather than typing part of
        // it.
        auto stroke = stroke_in_layout(static_cast<char32_t>(*digit), group);
        if (!stroke) return std::nullopt;
        strokes.push_back(*stroke);
    }
    strokes.push_back(*space);
    return strokes;
}

}  // namespace quorvel::portal
