/*
 * Runs text injection against a FakeInput that logs its calls, holds a clipboard and keeps virtual
 * time, so waits can be checked to the millisecond. A test sets the fake's failure fields, calls
 * inject_text() and compares the InjectReport with what the fake received. The typing methods open
 * a keyboard, wait for held modifiers, type and close it; the paste method puts saving, setting
 * and restoring the clipboard around that. Several tests compare whole call lists, because the
 * order of these steps decides whether the user's clipboard survives.
 */
#include "inject/inject_text.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/fake_input.h"

namespace quorvel {
namespace {

using test::FakeInput;
using Calls = std::vector<std::string>;

// Ten code points in 20 bytes: 4 for café, 3 for the Japanese word, 1 for the microphone and two
// spaces. A count of bytes, or of UTF-16 units (11), would not match the 10 expected below.
const std::string kCafe = "café 日本語 🎤";
// The explicit length of 16 is needed because the bytes contain NULs: a std::string built from the
// bare literal would end after 8 bytes.
const ClipboardContent kImage = {{"image/png", "image/png", 8, std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)}};

TEST(InjectMethodTest, IdsParseExactlyAndOthersNameTheFourIds) {
    for (InjectMethod method : kInjectMethods) {
        auto parsed = parse_inject_method(inject_method_id(method));
        ASSERT_TRUE(parsed.ok());
        EXPECT_EQ(*parsed, method);
    }
    // Near misses: wrong case, an underscore for the hyphen, and a method's label in place of its
    // id. None is normalised, and the error quotes the input unchanged.
    for (const char * id : {"Type-Text", "CLIPBOARD-ONLY", "type_text", "", "typed text"}) {
        auto parsed = parse_inject_method(id);
        ASSERT_FALSE(parsed.ok()) << id;
        EXPECT_EQ(parsed.error(), "unknown method \"" + std::string(id) +
                                      "\", expected one of \"type-text\", \"type-keys\", \"clipboard-paste\", "
                                      "\"clipboard-only\"");
    }
}

TEST(InjectMethodTest, StoreMethodFailsOnABrokenLockAndKeepsTheValue) {
    Guarded<InjectMethod> slot;
    EXPECT_TRUE(store_method(slot, InjectMethod::ClipboardOnly).ok());
    EXPECT_EQ(slot.get(), InjectMethod::ClipboardOnly);
    // An exception that leaves update() reaches the caller and poisons the lock, which gives the
    // failing state without a second thread.
    EXPECT_THROW(slot.update([](InjectMethod &) { throw 1; }), int);
    // From here on a write is refused, and store_method() reports that as an error Status instead
    // of throwing.
    Status stored = store_method(slot, InjectMethod::TypeKeys);
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error(), "poisoned lock: another task failed inside");
}

// The dumped strings are compared, not parsed values, so a changed key order fails too, as does an
// error key that is left out on success.
TEST(InjectReportTest, JsonFormKeepsTheKeyOrderAndWritesAnAbsentErrorAsNull) {
    InjectReport ok{InjectMethod::ClipboardPaste, "clipboard + Ctrl+V", true, 236, 5, std::nullopt};
    EXPECT_EQ(
        write_inject_report(ok).dump(),
        R"({"method":"clipboard-paste","label":"clipboard + Ctrl+V","ok":true,"elapsed_ms":236,"chars":5,"error":null})");
    InjectReport failed{InjectMethod::TypeKeys, "typed per key", false, 0, 3, "keyboard init failed: x"};
    EXPECT_EQ(
        write_inject_report(failed).dump(),
        R"({"method":"type-keys","label":"typed per key","ok":false,"elapsed_ms":0,"chars":3,"error":"keyboard init failed: x"})");
}

TEST(InjectTextTest, EveryMethodDeliversTheTextAndCountsCharactersNotBytes) {
    struct Case {
        InjectMethod method;
        bool declines;
        std::string label;
        std::string typed;  // what the focused application received
    };
    // In the second row the fake refuses whole-text typing. The text then goes out as single keys,
    // yet the report still carries the method that was asked for and its label, not those of
    // type-keys.
    for (const Case & c : std::vector<Case>{{InjectMethod::TypeText, false, "typed text", kCafe},
                                            {InjectMethod::TypeText, true, "typed text", kCafe},
                                            {InjectMethod::TypeKeys, false, "typed per key", kCafe},
                                            {InjectMethod::ClipboardPaste, false, "clipboard + Ctrl+V", kCafe},
                                            {InjectMethod::ClipboardOnly, false, "clipboard only", ""}}) {
        SCOPED_TRACE(c.label);
        FakeInput input;
        input.declines_whole_text = c.declines;
        InjectReport report = inject_text(input, c.method, kCafe);
        EXPECT_TRUE(report.ok) << report.error.value_or("");
        EXPECT_EQ(report.method, c.method);
        EXPECT_EQ(report.label, c.label);
        EXPECT_EQ(report.chars, 10u);
        EXPECT_EQ(input.typed(), c.typed);
        // The report is timed on the fake's clock, so the two values match exactly however slow
        // the machine is.
        EXPECT_EQ(static_cast<long long>(report.elapsed_ms), input.elapsed().count());
        // Paste is left out because its final clipboard depends on what was there before. Here
        // nothing was, so the pasted text would stay and clipboard_text() would succeed, while the
        // typing methods must leave the clipboard without text.
        if (c.method != InjectMethod::ClipboardPaste) {
            EXPECT_EQ(input.clipboard_text().ok(), c.method == InjectMethod::ClipboardOnly);
        }
    }
}

TEST(InjectTextTest, EmptyTextTypesNothingAndSetsAnEmptyClipboard) {
    for (InjectMethod method : {InjectMethod::TypeText, InjectMethod::TypeKeys}) {
        FakeInput input;
        InjectReport report = inject_text(input, method, "");
        EXPECT_TRUE(report.ok);
        EXPECT_EQ(report.chars, 0u);
        // The keyboard is opened and closed even with nothing to type. Sleeps are filtered out, as
        // the modifier wait has a test of its own.
        EXPECT_EQ(input.calls_without_sleeps(), (Calls{"open", "close"}));
    }
    FakeInput input;
    // Seeded so that the last check proves a replacement: the old text must be gone, while an
    // empty text still counts as readable text.
    input.clipboard = {{"UTF8_STRING", "UTF8_STRING", 8, "before"}};
    EXPECT_TRUE(inject_text(input, InjectMethod::ClipboardOnly, "").ok);
    EXPECT_EQ(*input.clipboard_text(), "");
}

TEST(InjectTextTest, TypingFailuresNameTheirStep) {
    FakeInput whole;
    whole.type_error = "bad request";
    EXPECT_EQ(inject_text(whole, InjectMethod::TypeText, "abc").error, "typing failed: bad request");

    FakeInput declined;
    // Declining is not failing: it moves type-text on to single keys. Clicks count from 0, so with
    // 1 failing 'a' arrives and 'b' does not. The message keeps the type-text wording, without the
    // character position that type-keys gives.
    declined.declines_whole_text = true;
    declined.failing_click = 1;
    EXPECT_EQ(inject_text(declined, InjectMethod::TypeText, "abc").error, "typing failed: no such key");
    EXPECT_EQ(declined.typed(), "a");

    struct Case {
        std::string text;
        std::string error;
    };
    // Positions count characters from 0: 語 is character 2 although it starts at byte 6. The
    // failing character is quoted in escaped form, which keeps a newline or control character from
    // breaking up the message.
    for (const Case & c : std::vector<Case>{{"ab\ncd", "key event failed at char 2 ('\\n'): no such key"},
                                            {"日本語", "key event failed at char 2 ('語'): no such key"},
                                            {"a'\x01", "key event failed at char 2 ('\\u{1}'): no such key"},
                                            {"x\\'", "key event failed at char 2 ('\\''): no such key"}}) {
        FakeInput input;
        input.failing_click = 2;
        InjectReport report = inject_text(input, InjectMethod::TypeKeys, c.text);
        EXPECT_FALSE(report.ok);
        EXPECT_EQ(report.error, c.error);
        EXPECT_EQ(report.label, "typed per key");
        // The count covers the whole text, not the part that got through: five characters for the
        // first case and three for the others.
        EXPECT_EQ(report.chars, 3u + (c.text == "ab\ncd" ? 2u : 0u));
        // The keyboard has to be closed on the failure path as well.
        EXPECT_EQ(input.calls_without_sleeps().back(), "close");
    }
}

TEST(InjectTextTest, WithoutAKeyboardTheTypingMethodsFailAndPasteRestoresTheClipboard) {
    for (InjectMethod method : {InjectMethod::TypeText, InjectMethod::TypeKeys, InjectMethod::ClipboardPaste}) {
        FakeInput input;
        input.keyboard_error = "the X server has no XTEST extension";
        input.clipboard = kImage;
        InjectReport report = inject_text(input, method, "hello");
        EXPECT_FALSE(report.ok);
        EXPECT_EQ(report.error, "keyboard init failed: the X server has no XTEST extension");
        EXPECT_EQ(report.chars, 5u);
        EXPECT_EQ(input.typed(), "");
        EXPECT_EQ(input.clipboard, kImage);
    }
    FakeInput input;
    input.keyboard_error = "no XTEST";
    input.clipboard = kImage;
    inject_text(input, InjectMethod::ClipboardPaste, "hello");
    // The text is already on the clipboard when the keyboard fails to open, so paste has to undo
    // that. No key was sent, hence no "fetched?" query before the sleep and the restore.
    EXPECT_EQ(input.calls, (Calls{"save", "set hello", "open", "sleep 120", "restore"}));
}

TEST(InjectTextTest, ClipboardPasteRestoresEveryFormThePreviousOwnerOffered) {
    FakeInput input;
    input.clipboard = kImage;
    input.clipboard.push_back({"text/html", "text/html", 8, "<b>x</b>"});
    // Copied before the injection, which overwrites input.clipboard. Both forms must come back, in
    // the same order.
    ClipboardContent previous = input.clipboard;
    InjectReport report = inject_text(input, InjectMethod::ClipboardPaste, kCafe);
    EXPECT_TRUE(report.ok) << report.error.value_or("");
    EXPECT_EQ(input.typed(), kCafe);
    EXPECT_EQ(input.clipboard, previous);
    // Saving has to come before the text replaces the content, and the modifier wait before Ctrl
    // goes down. The restore is last, after the fetch query and another 120 ms: an application
    // that reads the clipboard only after the restore would paste the old content.
    EXPECT_EQ(input.calls, (Calls{"save", "set " + kCafe, "open", "sleep 100", "press", "click v", "release", "close",
                                  "fetched?", "sleep 120", "restore"}));
    // 100 ms before the keys plus 120 ms before the restore.
    EXPECT_EQ(static_cast<long long>(report.elapsed_ms), 220);
}

TEST(InjectTextTest, ClipboardPasteLeavesItsTextWhenNobodyOwnedTheClipboard) {
    FakeInput input;
    EXPECT_TRUE(inject_text(input, InjectMethod::ClipboardPaste, "hello").ok);
    EXPECT_EQ(*input.clipboard_text(), "hello");
    // With nothing saved there is nothing to put back, so the calls end at the fetch query and the
    // injected text remains.
    EXPECT_EQ(input.calls_without_sleeps().back(), "fetched?");
}

TEST(InjectTextTest, ClipboardThatCannotBeSavedIsLeftUntouchedAndReported) {
    FakeInput input;
    input.clipboard = kImage;
    input.save_error = "its image/png form is too large to be saved";
    InjectReport report = inject_text(input, InjectMethod::ClipboardPaste, "hello");
    EXPECT_FALSE(report.ok);
    EXPECT_EQ(report.error,
              "the clipboard was left untouched: its content could not be saved to be restored (its "
              "image/png form is too large to be saved)");
    // Saving is the first step, so a refusal changes nothing: the text is not set and no key is
    // sent, although the paste itself might have worked.
    EXPECT_EQ(input.calls, (Calls{"save"}));
    EXPECT_EQ(input.clipboard, kImage);
}

TEST(InjectTextTest, ClipboardFailuresAreReported) {
    FakeInput unreachable;
    unreachable.clipboard_open_error = "cannot open the X display :9";
    EXPECT_EQ(inject_text(unreachable, InjectMethod::ClipboardOnly, "x").error,
              "clipboard open failed: cannot open the X display :9");
    EXPECT_EQ(inject_text(unreachable, InjectMethod::ClipboardPaste, "x").error,
              "clipboard open failed: cannot open the X display :9");
    EXPECT_EQ(clipboard_read(unreachable).error(), "clipboard open failed: cannot open the X display :9");

    FakeInput empty;
    // A clipboard without text is an error and not an empty result, so a caller can tell it from
    // one whose text is empty.
    EXPECT_EQ(clipboard_read(empty).error(), "clipboard read failed: the clipboard holds no text");

    FakeInput restore;
    restore.clipboard = kImage;
    restore.restore_error = "another program kept the clipboard";
    InjectReport report = inject_text(restore, InjectMethod::ClipboardPaste, "x");
    EXPECT_EQ(report.error, "the previous clipboard content could not be restored: another program kept the clipboard");
    // The text arrived before the restore failed. An error in the report therefore does not prove
    // that nothing was typed, and a retry would type it twice.
    EXPECT_EQ(restore.typed(), "x");
}

TEST(InjectTextTest, HeldModifiersDelayTheFirstKeyUntilReleasedOrForAtMostOneAndAHalfSeconds) {
    struct Case {
        std::chrono::milliseconds released_after;
        std::chrono::milliseconds waited;
        bool logged;
    };
    // A first wait of 100 ms applies in every case, then the polling starts. A release at 345 ms
    // is noticed at 350 (100 + 25 x 10). After 1500 ms of polling, 1600 in total, the keys are
    // sent regardless and a line is logged.
    for (const Case & c : std::vector<Case>{{std::chrono::milliseconds(0), std::chrono::milliseconds(100), false},
                                            {std::chrono::milliseconds(345), std::chrono::milliseconds(350), false},
                                            {std::chrono::hours(1), std::chrono::milliseconds(1600), true}}) {
        for (InjectMethod method : {InjectMethod::TypeText, InjectMethod::TypeKeys, InjectMethod::ClipboardPaste}) {
            FakeInput input;
            input.modifiers_released_after = c.released_after;
            // Googletest allows one stderr capture at a time, so each pass has to end its own
            // before the next begins.
            testing::internal::CaptureStderr();
            InjectReport report = inject_text(input, method, "k");
            std::string log = testing::internal::GetCapturedStderr();
            EXPECT_TRUE(report.ok);
            EXPECT_EQ(log, c.logged ? "[inject] a modifier is still held after 1.5s; sending anyway\n" : "");
            // The first synthesised key comes after the wait; polls are 10 ms apart.
            auto waited = input.elapsed() - (method == InjectMethod::ClipboardPaste ? std::chrono::milliseconds(120)
                                                                                    : std::chrono::milliseconds(0));
            // Paste sleeps another 120 ms after its keys; with that taken off, one expected value
            // fits all three methods.
            EXPECT_EQ(waited, c.waited) << inject_method_id(method);
            EXPECT_EQ(input.typed(), "k");
        }
    }
}

TEST(InjectTextTest, OverlappingInjectionsRunOneAfterTheOther) {
    FakeInput input;
    input.real_sleep = std::chrono::microseconds(500);
    // Twenty single keys per thread leave many points at which the two texts could mix if nothing
    // serialised the injections.
    const std::string first(20, 'a'), second(20, 'b');
    std::thread other([&] { inject_text(input, InjectMethod::TypeKeys, second); });
    inject_text(input, InjectMethod::TypeKeys, first);
    // The thread uses this test's locals by reference, and both injections must be over before the
    // typed text is judged.
    other.join();
    std::string typed = input.typed();
    // Which thread gets in first is left open, so both orders pass; any mixture of a and b runs
    // fails.
    EXPECT_TRUE(typed == first + second || typed == second + first) << typed;
}

TEST(InjectTextTest, PasteAgainWaitsAQuarterSecondAndOnlyLogsAFailure) {
    FakeInput input;
    input.keyboard_error = "no XTEST";
    testing::internal::CaptureStderr();
    paste_again(input, "again", InjectMethod::TypeKeys);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[hub] paste again failed: keyboard init failed: no XTEST\n");
    // The pause comes before the keyboard is opened, so it is the first call even when the
    // injection then fails.
    EXPECT_EQ(input.calls.front(), "sleep 250");

    FakeInput working;
    testing::internal::CaptureStderr();
    paste_again(working, "again", InjectMethod::TypeText);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(working.typed(), "again");
}

}  // namespace
}  // namespace quorvel
