/*
 * Delivers a text by typing or through the clipboard and reports the outcome. inject_text takes
 * the process-wide lock, run_method picks the routine, and each routine returns an empty Failure
 * on success or the text of the error. The keystroke routines open a synthesiser first and then
 * wait for the user's modifiers to go up, so that held keys do not combine with the synthesised
 * ones. The clipboard and keyboard helpers add the failing step's name to the system's error.
 */
#include "inject/inject_text.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "util/log.h"
#include "util/unicode.h"

namespace quorvel {
namespace {

using std::chrono::milliseconds;
using Failure = std::optional<std::string>;

// How long the paste target may take to fetch the text before the previous content returns.
constexpr milliseconds kPasteFetchLimit{1000};

// A function-local static is created on first use, thread-safely, and gives every injection the
// same mutex.
std::mutex & injection_lock() {
    static std::mutex lock;
    return lock;
}

std::uint64_t count_chars(std::string_view text) {
    std::uint64_t count = 0;
    // next_code_point moves pos forward, so the loop counts code points, not bytes: "é" takes two
    // bytes in UTF-8 but counts once.
    for (size_t pos = 0; pos < text.size(); ++count) next_code_point(text, pos);
    return count;
}

// The character as a quoted character literal, control characters escaped: 'a', '\n', '\u{7f}'.
std::string char_literal(char32_t ch) {
    std::string out = "'";
    switch (ch) {
        case U'\n':
            out += "\\n";
            break;
        case U'\r':
            out += "\\r";
            break;
        case U'\t':
            out += "\\t";
            break;
        case U'\0':
            out += "\\0";
            break;
        case U'\\':
            out += "\\\\";
            break;
        case U'\'':
            out += "\\'";
            break;
        default:
            if (ch < 0x20 || (ch >= 0x7f && ch < 0xa0)) {
                char buf[16];
                std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(ch));
                out += buf;
            } else {
                append_utf8(out, ch);
            }
    }
    return out + "'";
}

Failure type_whole(InputSystem & input, std::string_view text) {
    auto keyboard = keyboard_open(input);
    if (!keyboard) return keyboard.error();
    wait_modifiers_released(input);
    // Checked only after the keyboard was opened, so an empty text still reports a synthesiser
    // that cannot start.
    if (text.empty()) return std::nullopt;
    auto typed = (*keyboard)->type_text(text);
    if (!typed) return "typing failed: " + typed.error();
    // Declined is not an error: the loop below then clicks the text one character at a time.
    if (*typed == Keyboard::Typed::Done) return std::nullopt;
    for (size_t pos = 0; pos < text.size();) {
        Status clicked = (*keyboard)->click(next_code_point(text, pos));
        if (!clicked) return "typing failed: " + clicked.error();
    }
    return std::nullopt;
}

Failure type_per_key(InputSystem & input, std::string_view text) {
    auto keyboard = keyboard_open(input);
    if (!keyboard) return keyboard.error();
    wait_modifiers_released(input);
    size_t index = 0;
    // index counts characters while pos counts bytes, so the error names the zero-based character:
    // a failure on the "b" of "éb" reads char 1, although its byte offset is 2.
    for (size_t pos = 0; pos < text.size(); ++index) {
        char32_t ch = next_code_point(text, pos);
        Status clicked = (*keyboard)->click(ch);
        if (!clicked) {
            return "key event failed at char " + std::to_string(index) + " (" + char_literal(ch) +
                   "): " + clicked.error();
        }
    }
    return std::nullopt;
}

// Ctrl+V through a fresh synthesiser; the error of the first failing step.
Failure send_paste_keys(InputSystem & input) {
    auto keyboard = keyboard_open(input);
    if (!keyboard) return keyboard.error();
    wait_modifiers_released(input);
    Status pressed = (*keyboard)->press_paste_modifier();
    if (!pressed) return "paste modifier press failed: " + pressed.error();
    Status clicked = (*keyboard)->click(U'v');
    // The release is attempted even when the click failed, otherwise Control would stay down; the
    // results are examined only afterwards, the click's error first.
    Status released = (*keyboard)->release_paste_modifier();
    if (!clicked) return "v click failed: " + clicked.error();
    if (!released) return "paste modifier release failed: " + released.error();
    return std::nullopt;
}

Failure paste(InputSystem & input, std::string_view text) {
    if (Status opened = input.open_clipboard(); !opened) return "clipboard open failed: " + opened.error();
    // Everything the previous owner offered (an image, rich text, a file list) comes back after
    // the paste; content that cannot be saved is left alone rather than lost.
    auto previous = input.save_clipboard();
    if (!previous) {
        return "the clipboard was left untouched: its content could not be saved to be restored (" + previous.error() +
               ")";
    }
    // The write comes after the save, since it replaces the very content that has to be put back.
    if (Status written = clipboard_write(input, text); !written) return written.error();
    Failure failure = send_paste_keys(input);
    // The target fetches the text some time after the keystroke; restoring before that would
    // paste the previous content instead.
    if (!failure) input.wait_clipboard_fetched(kPasteFetchLimit);
    // This pause runs after a failed keystroke too, and the restore below follows in both cases.
    input.sleep_for(milliseconds(120));
    // With nothing saved there is nothing to offer again, so the injected text remains on the
    // clipboard.
    if (!previous->empty()) {
        Status restored = input.restore_clipboard(*previous);
        // An earlier keystroke error takes precedence; a restore error alone still marks the
        // injection as failed, even though the paste keys were sent.
        if (!restored && !failure)
            failure = "the previous clipboard content could not be restored: " + restored.error();
    }
    return failure;
}

Failure run_method(InputSystem & input, InjectMethod method, std::string_view text) {
    switch (method) {
        case InjectMethod::TypeText:
            return type_whole(input, text);
        case InjectMethod::TypeKeys:
            return type_per_key(input, text);
        case InjectMethod::ClipboardPaste:
            return paste(input, text);
        case InjectMethod::ClipboardOnly: {
            Status written = clipboard_write(input, text);
            return written ? Failure() : written.error();
        }
    }
    return std::nullopt;
}

}  // namespace

InjectReport inject_text(InputSystem & input, InjectMethod method, std::string_view text) {
    // Taken before the lock, so elapsed_ms includes the time spent waiting for another injection
    // to finish.
    auto start = input.steady_now();
    InjectReport report;
    report.method = method;
    report.label = std::string(inject_method_label(method));
    report.chars = count_chars(text);
    {
        // Held for the whole method, including the modifier wait and the clipboard restore, so a
        // second paste cannot save the first one's temporary text as the user's content.
        std::lock_guard lock(injection_lock());
        report.error = run_method(input, method, text);
    }
    report.ok = !report.error;
    auto elapsed = std::chrono::duration_cast<milliseconds>(input.steady_now() - start).count();
    // A zero or negative difference is stored as 0, because converting a negative count to the
    // unsigned type would give a huge number.
    report.elapsed_ms = elapsed > 0 ? static_cast<unsigned __int128>(elapsed) : 0;
    return report;
}

Result<std::string> clipboard_read(InputSystem & input) {
    if (Status opened = input.open_clipboard(); !opened) return Error{"clipboard open failed: " + opened.error()};
    auto text = input.clipboard_text();
    if (!text) return Error{"clipboard read failed: " + text.error()};
    return text;
}

Status clipboard_write(InputSystem & input, std::string_view text) {
    if (Status opened = input.open_clipboard(); !opened) return Error{"clipboard open failed: " + opened.error()};
    if (Status written = input.set_clipboard_text(text); !written) {
        return Error{"clipboard write failed: " + written.error()};
    }
    return {};
}

Result<std::unique_ptr<Keyboard>> keyboard_open(InputSystem & input) {
    auto keyboard = input.open_keyboard();
    if (!keyboard) return Error{"keyboard init failed: " + keyboard.error()};
    return keyboard;
}

void wait_modifiers_released(InputSystem & input) {
    input.sleep_for(milliseconds(100));
    auto since = input.steady_now();
    while (input.modifiers_held()) {
        // The limit is counted from after the initial 100 ms, so a key that stays down delays the
        // injection by about 1.6 s in total.
        if (input.steady_now() - since >= milliseconds(1500)) {
            log_line("[inject] a modifier is still held after 1.5s; sending anyway");
            return;
        }
        input.sleep_for(milliseconds(10));
    }
}

void paste_again(InputSystem & input, std::string text, InjectMethod method) {
    input.sleep_for(milliseconds(250));
    InjectReport report = inject_text(input, method, text);
    // The report goes no further than this function, so the log line is the only trace of a
    // failure.
    if (!report.ok) log_line("[hub] paste again failed: " + report.error.value_or(""));
}

}  // namespace quorvel
