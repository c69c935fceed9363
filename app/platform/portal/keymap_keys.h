// Which keys type a character, in the keymap the desktop gives a remote keyboard. A remote
// keyboard cannot change that keymap, so a character it lacks is typed through the Unicode entry
// that GTK and the IBus input method understand: Ctrl+Shift+U, the code point in hex, space.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "util/result.h"

struct xkb_context;
struct xkb_keymap;

namespace quorvel::portal {

// One key click with the modifier keys held around it; keys are evdev codes.
struct KeyStroke {
    std::vector<uint32_t> modifiers;
    uint32_t key = 0;

    bool operator==(const KeyStroke &) const = default;
};

class KeymapKeys {
  public:
    // An XKB keymap in its text form, as the desktop hands it over.
    static Result<KeymapKeys> from_text(std::string_view text);
    // The keymap a desktop that names none means: evdev keycodes, a US layout.
    static Result<KeymapKeys> default_keymap();

    KeymapKeys(KeymapKeys &&) noexcept;
    KeymapKeys & operator=(KeymapKeys &&) noexcept;
    ~KeymapKeys();

    // The clicks that type `ch` in layout `group`: one when the layout has the character, the
    // Unicode entry otherwise; none when even that cannot be typed (a control character).
    std::optional<std::vector<KeyStroke>> strokes_for(char32_t ch, uint32_t group = 0);

    // The left Control key, for the paste shortcut.
    std::optional<uint32_t> control_key() const;

    // The keymap's modifier bits of Shift, Control, Alt and Super (locks excluded).
    uint32_t held_modifier_mask() const { return held_mask_; }

  private:
    KeymapKeys(xkb_context * context, xkb_keymap * keymap);
    std::optional<KeyStroke> stroke_in_layout(char32_t ch, uint32_t group);
    std::optional<KeyStroke> stroke_for_sym(uint32_t sym, uint32_t group);

    xkb_context * context_ = nullptr;
    xkb_keymap * keymap_ = nullptr;
    std::vector<uint32_t> level_keys_;  // Shift, then the level 3 and level 5 keys the keymap has
    std::optional<uint32_t> control_;
    std::optional<uint32_t> shift_;
    uint32_t held_mask_ = 0;
    std::map<std::pair<char32_t, uint32_t>, std::optional<KeyStroke>> found_;
};

}  // namespace quorvel::portal
