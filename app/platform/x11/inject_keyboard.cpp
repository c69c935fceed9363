#include "inject_keyboard.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "inject_display.h"
#include "util/unicode.h"

namespace quorvel::x11 {
namespace {

// A client reads a key's symbols only when it handles the key's event, which on a busy desktop can
// be seconds after the key was sent; a spare keycode emptied or rebound before then types nothing
// or the wrong character. Spares therefore stay bound after a text, for the process's later texts
// to reuse (BoundSpares). Only a text with more distinct missing characters than there are spares
// rebinds them, this long after its last key on them.
constexpr std::chrono::milliseconds kRemapSettle{250};
// Distinct characters missing from the keymap that one text can bind before spares are reused.
constexpr size_t kMaxSpares = 32;
constexpr int kReservedKeycode = 8;

KeySym keysym_for(char32_t ch) {
    if (ch == U'\n' || ch == U'\r') return XK_Return;
    if (ch == U'\t') return XK_Tab;
    if (ch < 0x20 || (ch >= 0x7f && ch < 0xa0) || ch > 0x10ffff) return NoSymbol;
    if (ch < 0x100) return ch;  // Latin-1 keysyms are the code points
    return 0x01000000 | ch;
}

std::string code_point_name(char32_t ch) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(ch));
    return buf;
}

struct Key {
    KeyCode code;
    bool shifted;
};

// The spare keycodes this process bound and what they type, shared by its keyboards in turn.
struct BoundSpares {
    std::mutex lock;
    std::map<KeyCode, KeySym> syms;
};

BoundSpares & bound_spares() {
    static BoundSpares spares;
    return spares;
}

class XTestKeyboard : public Keyboard {
  public:
    explicit XTestKeyboard(DisplayPtr display) : display_(std::move(display)) {
        Display * d = display_.get();
        int min_code = 0, max_code = 0;
        XDisplayKeycodes(d, &min_code, &max_code);
        int per = 0;
        KeySym * map = XGetKeyboardMapping(d, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per);
        per_keycode_ = per;
        BoundSpares & ours = bound_spares();
        std::lock_guard<std::mutex> hold(ours.lock);
        std::vector<KeyCode> empty_codes;
        for (int code = min_code; map && code <= max_code; ++code) {
            const KeySym * syms = map + static_cast<size_t>(code - min_code) * per;
            // A spare an earlier text bound, still as it left it, comes first, already bound.
            if (auto bound = ours.syms.find(static_cast<KeyCode>(code)); bound != ours.syms.end()) {
                if (per > 0 && syms[0] == bound->second && spares_.size() < kMaxSpares) {
                    spares_.push_back(bound->first);
                    bound_.push_back(bound->second);
                    continue;
                }
                ours.syms.erase(bound);  // another client changed it: no longer ours
            }
            bool empty = std::all_of(syms, syms + per, [](KeySym s) { return s == NoSymbol; });
            if (empty) {
                // Keycode 8 is evdev's reserved code 0, which an X server that hands its XTEST keys
                // to the compositor (Xwayland over EI) passes on as nothing.
                if (code > kReservedKeycode) empty_codes.push_back(static_cast<KeyCode>(code));
                continue;
            }
            // Group 1's two levels: plain and shifted.
            for (int level = 0; level < std::min(per, 2); ++level) {
                if (syms[level] != NoSymbol)
                    keys_.try_emplace(syms[level], Key{static_cast<KeyCode>(code), level == 1});
            }
        }
        if (map) XFree(map);
        for (KeyCode code : empty_codes)
            if (spares_.size() < kMaxSpares) spares_.push_back(code);
        shift_ = XKeysymToKeycode(d, XK_Shift_L);
        control_ = XKeysymToKeycode(d, XK_Control_L);
    }

    ~XTestKeyboard() override {
        if (control_down_) fake(control_, false);
        XSync(display_.get(), False);
        BoundSpares & ours = bound_spares();
        std::lock_guard<std::mutex> hold(ours.lock);
        for (size_t i = 0; i < bound_.size(); ++i) ours.syms[spares_[i]] = bound_[i];
    }

    // Binds every missing character up front, so that the target has the whole keymap before the
    // first key arrives, then clicks each character.
    Result<Typed> type_text(std::string_view text) override {
        for (size_t pos = 0; pos < text.size() && bound_.size() < spares_.size();) {
            char32_t ch = next_code_point(text, pos);
            KeySym sym = keysym_for(ch);
            if (sym == NoSymbol) return Error{"no key types " + code_point_name(ch)};
            if (!keys_.count(sym) && std::find(bound_.begin(), bound_.end(), sym) == bound_.end()) bind(sym);
        }
        for (size_t pos = 0; pos < text.size();) {
            if (Status clicked = click(next_code_point(text, pos)); !clicked) return Error{clicked.error()};
        }
        return Typed::Done;
    }

    Status click(char32_t ch) override {
        KeySym sym = keysym_for(ch);
        if (sym == NoSymbol) return Error{"no key types " + code_point_name(ch)};
        if (auto key = keys_.find(sym); key != keys_.end()) {
            tap(key->second);
            return {};
        }
        if (spares_.empty()) return Error{"no free keycode to type " + code_point_name(ch)};
        auto bound = std::find(bound_.begin(), bound_.end(), sym);
        if (bound == bound_.end()) {
            if (bound_.size() == spares_.size()) empty_spares();
            bind(sym);
            bound = bound_.end() - 1;
        }
        tap({spares_[static_cast<size_t>(bound - bound_.begin())], false});
        return {};
    }

    Status press_paste_modifier() override {
        if (control_ == 0) return Error{"the keymap has no Control key"};
        fake(control_, true);
        control_down_ = true;
        return {};
    }

    Status release_paste_modifier() override {
        if (!control_down_) return Error{"Control is not pressed"};
        fake(control_, false);
        control_down_ = false;
        return {};
    }

  private:
    void fake(KeyCode code, bool down) { XTestFakeKeyEvent(display_.get(), code, down ? True : False, CurrentTime); }

    void tap(Key key) {
        if (key.shifted) fake(shift_, true);
        fake(key.code, true);
        fake(key.code, false);
        if (key.shifted) fake(shift_, false);
        XSync(display_.get(), False);
    }

    // Binds the next free spare keycode to `sym`, on both levels so Shift cannot change it.
    void bind(KeySym sym) {
        std::vector<KeySym> syms(static_cast<size_t>(per_keycode_), NoSymbol);
        syms[0] = sym;
        if (syms.size() > 1) syms[1] = sym;
        XChangeKeyboardMapping(display_.get(), spares_[bound_.size()], per_keycode_, syms.data(), 1);
        XSync(display_.get(), False);
        bound_.push_back(sym);
    }

    // Gives the bound spare keycodes back their empty mapping, once clients had time to use them:
    // only when one text needs more distinct missing characters than there are spares.
    void empty_spares() {
        if (bound_.empty()) return;
        XSync(display_.get(), False);
        std::this_thread::sleep_for(kRemapSettle);
        std::vector<KeySym> none(static_cast<size_t>(per_keycode_) * bound_.size(), NoSymbol);
        // The bound spares are the first ones, consecutive in the list but not as keycodes.
        for (size_t i = 0; i < bound_.size(); ++i) {
            XChangeKeyboardMapping(display_.get(), spares_[i], per_keycode_,
                                   none.data() + i * static_cast<size_t>(per_keycode_), 1);
        }
        XSync(display_.get(), False);
        BoundSpares & ours = bound_spares();
        std::lock_guard<std::mutex> hold(ours.lock);
        for (size_t i = 0; i < bound_.size(); ++i) ours.syms.erase(spares_[i]);
        bound_.clear();
    }

    DisplayPtr display_;
    int per_keycode_ = 0;
    std::map<KeySym, Key> keys_;
    std::vector<KeyCode> spares_;
    std::vector<KeySym> bound_;  // what spares_[i] is bound to, for the first bound_.size() spares
    KeyCode shift_ = 0;
    KeyCode control_ = 0;
    bool control_down_ = false;
};

}  // namespace

Result<std::unique_ptr<Keyboard>> open_xtest_keyboard() {
    auto display = open_display();
    if (!display) return Error{display.error()};
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display->get(), &event_base, &error_base, &major, &minor)) {
        return Error{"the X server has no XTEST extension"};
    }
    return std::unique_ptr<Keyboard>(std::make_unique<XTestKeyboard>(std::move(*display)));
}

}  // namespace quorvel::x11
