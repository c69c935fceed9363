/*
 * Checks how capability flags and language lists are read from GGUF metadata into the model's
 * structs. Each test builds its metadata with a GgufWriter, passes the raw context to the reader,
 * and compares both the status and the fields left behind. Keys are taken in a fixed order and the
 * read stops at the first one stored with the wrong type, so a failure keeps what was applied
 * before it and leaves the rest as it was. Those failures produce no log line.
 */
#include "model/capability_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "model/model.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"

namespace sornak {
namespace {

using test::LogCapture;

TEST(CoreReadersTest, CapabilityFlagsOverrideOnlyWhenPresent) {
    struct Case {
        const char * what;
        std::vector<std::pair<std::string, bool>> bools;
        const char * int_key;  // a key stored as INT32 instead of BOOL
        sornak_status status;
        bool translate, lang_detect, streaming;  // starting from true, false, true
    };
    // The last two cases pin the order translate, lang_detect, streaming. An INT32 streaming key
    // fails after translate has already been set to false. An INT32 lang_detect fails before
    // streaming is reached, so the valid false stored for it is not applied and the flag stays
    // true.
    const std::vector<Case> cases = {
        {"none present", {}, nullptr, SORNAK_STATUS_OK, true, false, true},
        {"all present",
         {{"stt.capability.translate", false},
          {"stt.capability.lang_detect", true},
          {"stt.capability.streaming", false}},
         nullptr,
         SORNAK_STATUS_OK,
         false,
         true,
         false},
        {"streaming stored as int",
         {{"stt.capability.translate", false}},
         "stt.capability.streaming",
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         false,
         false,
         true},
        {"wrong type stops the read",
         {{"stt.capability.streaming", false}},
         "stt.capability.lang_detect",
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         true,
         false,
         true},
    };
    for (const Case & c : cases) {
        test::GgufWriter w;
        for (const auto & [key, value] : c.bools) w.boolean(key, value);
        if (c.int_key) w.i32(c.int_key, 1);
        // The starting flags are the exact opposite of the "all present" values, so a flag the
        // reader forgets to write shows up as a mismatch.
        sornak_capabilities caps{};
        caps.translate = true;
        caps.streaming = true;
        LogCapture log;
        EXPECT_EQ(read_capability_flags(w.raw(), &caps), c.status) << c.what;
        EXPECT_EQ(caps.translate, c.translate) << c.what;
        EXPECT_EQ(caps.lang_detect, c.lang_detect) << c.what;
        EXPECT_EQ(caps.streaming, c.streaming) << c.what;
        EXPECT_TRUE(log.lines.empty()) << c.what;
    }
    sornak_capabilities caps{};
    EXPECT_EQ(read_capability_flags(nullptr, &caps), SORNAK_STATUS_INVALID_ARGUMENT);
}

TEST(CoreReadersTest, LanguageListsFillTheModel) {
    test::GgufWriter w;
    w.strs("general.languages", {"en", "de"}).strs("stt.translation.target_languages", {"fr"});
    w.strs("stt.translation.pairs", {"en>fr"});
    // One model goes through all three reads below, so each read starts from the lists the
    // previous one left.
    sornak_model m;
    EXPECT_EQ(read_language_lists(w.raw(), &m), SORNAK_STATUS_OK);
    ASSERT_EQ(m.caps.n_languages, 2);
    EXPECT_STREQ(m.caps.languages[1], "de");
    ASSERT_EQ(m.caps.n_target_languages, 1);
    EXPECT_STREQ(m.caps.target_languages[0], "fr");
    EXPECT_TRUE(m.supports_pair("en", "fr"));
    // Both "de" and "fr" are listed as languages, yet the pair is refused: support follows the
    // pairs list, not the combination of source and target lists.
    EXPECT_FALSE(m.supports_pair("de", "fr"));

    // An empty list empties the image; an absent key leaves its list.
    test::GgufWriter empty;
    empty.strs("general.languages", {});
    EXPECT_EQ(read_language_lists(empty.raw(), &m), SORNAK_STATUS_OK);
    EXPECT_EQ(m.caps.n_languages, 0);
    EXPECT_EQ(m.caps.languages, nullptr);
    EXPECT_EQ(m.caps.n_target_languages, 1);

    // A wrong type stops the read: lists before it are replaced, lists after it are not.
    test::GgufWriter bad;
    // The target list is an INT32 array, so the read ends there: "es" is already in place, while
    // "fr" and the pair en>fr survive from the first read.
    bad.strs("general.languages", {"es"}).i32s("stt.translation.target_languages", {1});
    bad.strs("stt.translation.pairs", {"es>it"});
    LogCapture log;
    EXPECT_EQ(read_language_lists(bad.raw(), &m), SORNAK_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.lines.empty());
    ASSERT_EQ(m.caps.n_languages, 1);
    EXPECT_STREQ(m.caps.languages[0], "es");
    EXPECT_STREQ(m.caps.target_languages[0], "fr");
    EXPECT_TRUE(m.supports_pair("en", "fr"));
    EXPECT_EQ(read_language_lists(nullptr, &m), SORNAK_STATUS_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace sornak
