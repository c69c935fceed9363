/*
 * Writes one GGUF key of each kind into memory and checks how the metadata getters answer for
 * matching, missing and wrongly typed keys. The try-getters return 0, 1 or 2 and leave logging to
 * their caller, while the required and optional getters return a status and log one line when they
 * refuse. A fixture builds the keys once per test, and the tests read them through its raw
 * context. One table runs the getters against the stored types, and the other tests check the
 * values, defaults and exact log lines. Throughout, an output that was not read must keep its old
 * value.
 */
#include "core/gguf_meta.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/gguf_writer.h"
#include "support/log_capture.h"

namespace sornak {
namespace {

using test::LogCapture;

class GgufMetaTest : public ::testing::Test {
  protected:
    GgufMetaTest() {
        // Each key is named after its stored type: u is UINT32, i is INT32, and a trailing "a"
        // marks an array. The value of i is negative, so reading it as unsigned could not pass
        // unnoticed.
        w.u32("u", 7).i32("i", -3).f32("f", 1.5f).boolean("b", true).str("s", "text");
        // The keys ending in 0 hold empty arrays, which are present and must not be taken for
        // missing keys.
        w.strs("sa", {"en", "de"}).strs("sa0", {}).i32s("ia", {4, -5}).i32s("ia0", {}).f32s("fa", {1.0f});
    }
    test::GgufWriter w;
    // The context is borrowed from w, so it is valid only as long as the fixture.
    const gguf_context * g() const { return w.raw(); }
};

TEST_F(GgufMetaTest, TryScalarGettersByStoredType) {
    // No stored number equals 99, so finding it afterwards proves that the getter did not write.
    constexpr int32_t kSentinel = 99;
    struct Case {
        const char * key;
        // Both getters write to an int32_t, the unsigned one too, so one pointer type serves for
        // both.
        int (*get)(const gguf_context *, const char *, int32_t *);
        const char * getter;
        int answer;
        int32_t value;  // kSentinel: untouched
    };
    // The int getter takes either 32-bit integer type, while the u32 getter takes UINT32 alone: i
    // holds -3 and is answered with 2, and so is the bool.
    const std::vector<Case> cases = {
        {"i", gguf_try_int, "int", 1, -3},        {"u", gguf_try_int, "int", 1, 7},
        {"f", gguf_try_int, "int", 2, kSentinel}, {"nope", gguf_try_int, "int", 0, kSentinel},
        {"u", gguf_try_u32, "u32", 1, 7},         {"i", gguf_try_u32, "u32", 2, kSentinel},
        {"b", gguf_try_u32, "u32", 2, kSentinel}, {"nope", gguf_try_u32, "u32", 0, kSentinel},
    };
    for (const auto & c : cases) {
        int32_t v = kSentinel;
        EXPECT_EQ(c.get(g(), c.key, &v), c.answer) << c.getter << " " << c.key;
        EXPECT_EQ(v, c.value) << c.getter << " " << c.key;
    }
    float f = -1.0f;
    // An integer is not converted to a float: the answer is 2 and f stays at -1.
    EXPECT_EQ(gguf_try_f32(g(), "u", &f), 2);
    EXPECT_EQ(f, -1.0f);
    EXPECT_EQ(gguf_try_f32(g(), "f", &f), 1);
    EXPECT_EQ(f, 1.5f);
    std::string s = "keep";
    EXPECT_EQ(gguf_try_string(g(), "sa", &s), 2);
    EXPECT_EQ(gguf_try_string(g(), "nope", &s), 0);
    EXPECT_EQ(s, "keep");
    EXPECT_EQ(gguf_try_string(g(), "s", &s), 1);
    EXPECT_EQ(s, "text");
    // A null context is treated like one without the key.
    EXPECT_EQ(gguf_try_string(nullptr, "s", &s), 0);
}

// Every getter against every stored type: try-getters answer 0 absent / 1 read / 2 other type
// and never log; required and optional getters answer 0 or 4 and log exactly when they answer 4.
TEST_F(GgufMetaTest, AnswerMatrixByStoredType) {
    // The order matters: the position of a key here is the position of its digit in each answers
    // string.
    const std::vector<const char *> keys = {"u", "i", "f", "b", "s", "sa", "ia", "fa", "nope"};
    struct Row {
        const char * getter;
        std::function<int(const char *)> call;
        // For example, "112222220" says that u and i are read, the other stored types are refused,
        // and the missing key gives 0.
        const char * answers;  // one per key above
    };
    std::string s;
    int32_t i = 0;
    float f = 0;
    bool b = false;
    std::vector<std::string> strs;
    std::vector<int32_t> ints;
    const gguf_context * ctx = g();
    // In the last column the required getters show 4 and the optional ones 0, since only the
    // former treat a missing key as an error. A new getter needs a row with nine digits.
    const std::vector<Row> rows = {
        {"try_string", [&](const char * k) { return gguf_try_string(ctx, k, &s); }, "222212220"},
        {"try_u32", [&](const char * k) { return gguf_try_u32(ctx, k, &i); }, "122222220"},
        {"try_f32", [&](const char * k) { return gguf_try_f32(ctx, k, &f); }, "221222220"},
        {"try_int", [&](const char * k) { return gguf_try_int(ctx, k, &i); }, "112222220"},
        {"try_string_array", [&](const char * k) { return gguf_try_string_array(ctx, k, &strs); }, "222221220"},
        {"try_i32_array", [&](const char * k) { return gguf_try_i32_array(ctx, k, &ints); }, "222222120"},
        {"require_u32", [&](const char * k) { return static_cast<int>(gguf_require_u32(ctx, k, "m", &i)); },
         "044444444"},
        {"require_f32", [&](const char * k) { return static_cast<int>(gguf_require_f32(ctx, k, "m", &f)); },
         "440444444"},
        {"require_string", [&](const char * k) { return static_cast<int>(gguf_require_string(ctx, k, "m", &s)); },
         "444404444"},
        {"optional_bool", [&](const char * k) { return static_cast<int>(gguf_optional_bool(ctx, k, "m", false, &b)); },
         "444044440"},
        {"optional_string",
         [&](const char * k) { return static_cast<int>(gguf_optional_string(ctx, k, "m", "d", &s)); }, "444404440"},
        {"optional_i32", [&](const char * k) { return static_cast<int>(gguf_optional_i32(ctx, k, "m", 1, &i)); },
         "404444440"},
    };
    for (const Row & row : rows) {
        for (size_t k = 0; k < keys.size(); ++k) {
            // A new capture for each call, so the line count below belongs to this getter and key
            // alone.
            LogCapture log;
            const int answer = row.call(keys[k]);
            // Turns the digit character into its number, so '4' becomes 4, the value of the load
            // error status.
            EXPECT_EQ(answer, row.answers[k] - '0') << row.getter << " on " << keys[k];
            EXPECT_EQ(log.lines.size(), answer == 4 ? 1u : 0u) << row.getter << " on " << keys[k];
        }
    }
}

// The old content must survive each 0 or 2 answer, and an answer of 1 must replace it and not
// append to it.
TEST_F(GgufMetaTest, TryArrayGettersReplaceOnlyOnRead) {
    std::vector<std::string> strs = {"old"};
    // An array of another element type and a plain string are both refused, so a single value is
    // not taken as an array of one.
    EXPECT_EQ(gguf_try_string_array(g(), "ia", &strs), 2);
    EXPECT_EQ(gguf_try_string_array(g(), "s", &strs), 2);
    EXPECT_EQ(gguf_try_string_array(g(), "nope", &strs), 0);
    EXPECT_EQ(strs, std::vector<std::string>{"old"});
    EXPECT_EQ(gguf_try_string_array(g(), "sa", &strs), 1);
    EXPECT_EQ(strs, (std::vector<std::string>{"en", "de"}));
    // An empty array counts as read: the answer is 1 and the two earlier entries are gone.
    EXPECT_EQ(gguf_try_string_array(g(), "sa0", &strs), 1);
    EXPECT_TRUE(strs.empty());

    std::vector<int32_t> ints = {1};
    EXPECT_EQ(gguf_try_i32_array(g(), "fa", &ints), 2);
    EXPECT_EQ(gguf_try_i32_array(g(), "sa", &ints), 2);
    // A single INT32 is refused even though its type matches the elements.
    EXPECT_EQ(gguf_try_i32_array(g(), "i", &ints), 2);
    EXPECT_EQ(ints, std::vector<int32_t>{1});
    EXPECT_EQ(gguf_try_i32_array(g(), "ia", &ints), 1);
    EXPECT_EQ(ints, (std::vector<int32_t>{4, -5}));
    EXPECT_EQ(gguf_try_i32_array(g(), "ia0", &ints), 1);
    EXPECT_TRUE(ints.empty());
}

TEST_F(GgufMetaTest, RequiredGettersLogMissingOrWrongType) {
    LogCapture log;
    int32_t v = 0;
    float f = 0;
    std::string s;
    EXPECT_EQ(gguf_require_u32(g(), "u", "parakeet", &v), SORNAK_STATUS_OK);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(gguf_require_f32(g(), "f", "parakeet", &f), SORNAK_STATUS_OK);
    EXPECT_EQ(gguf_require_string(g(), "s", "parakeet", &s), SORNAK_STATUS_OK);
    // Checked before the failing calls, so the three lines compared below can come only from
    // those.
    EXPECT_TRUE(log.lines.empty());
    // The key i exists with another type and nope does not exist, yet both give the same status
    // and the same wording. The third argument becomes the prefix of the message.
    EXPECT_EQ(gguf_require_u32(g(), "i", "parakeet", &v), SORNAK_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(gguf_require_f32(g(), "nope", "canary", &f), SORNAK_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(gguf_require_string(g(), "u", "canary", &s), SORNAK_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"3 parakeet: required KV \"i\" missing or wrong type",
                                                   "3 canary: required KV \"nope\" missing or wrong type",
                                                   "3 canary: required KV \"u\" missing or wrong type"}));
}

TEST_F(GgufMetaTest, OptionalGettersTakeDefaultOrRefuseWrongType) {
    LogCapture log;
    int32_t v = 0;
    // The default 12 differs from both the stored -3 and the initial 0, so each result shows where
    // it came from.
    EXPECT_EQ(gguf_optional_i32(g(), "nope", "x", 12, &v), SORNAK_STATUS_OK);
    EXPECT_EQ(v, 12);
    EXPECT_EQ(gguf_optional_i32(g(), "i", "x", 12, &v), SORNAK_STATUS_OK);
    EXPECT_EQ(v, -3);
    bool b = false;
    EXPECT_EQ(gguf_optional_bool(g(), "nope", "x", true, &b), SORNAK_STATUS_OK);
    EXPECT_TRUE(b);
    // Set back to false, because the default above left it true and a getter that wrote nothing
    // would otherwise pass.
    b = false;
    EXPECT_EQ(gguf_optional_bool(g(), "b", "x", false, &b), SORNAK_STATUS_OK);
    EXPECT_TRUE(b);
    std::string s;
    EXPECT_EQ(gguf_optional_string(g(), "nope", "x", "dflt", &s), SORNAK_STATUS_OK);
    EXPECT_EQ(s, "dflt");
    EXPECT_EQ(gguf_optional_string(g(), "s", "x", "dflt", &s), SORNAK_STATUS_OK);
    EXPECT_EQ(s, "text");
    // Taking a default for a missing key is normal and is not logged.
    EXPECT_TRUE(log.lines.empty());

    // A UINT32 is not an INT32 here; every refusal leaves the output as it was.
    v = 5;
    EXPECT_EQ(gguf_optional_i32(g(), "u", "parakeet", 12, &v), SORNAK_STATUS_GGUF_LOAD_ERROR);
    // Neither the stored 7 nor the default 12 was written: a wrong type is an error, not a reason
    // to fall back on the default.
    EXPECT_EQ(v, 5);
    EXPECT_EQ(gguf_optional_bool(g(), "i", "parakeet", true, &b), SORNAK_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(gguf_optional_string(g(), "sa", "parakeet", "dflt", &s), SORNAK_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(s, "text");
    // The wording differs from the required getters', since a missing key cannot be the cause
    // here.
    EXPECT_EQ(log.lines, (std::vector<std::string>{"3 parakeet: optional KV \"u\" has wrong type",
                                                   "3 parakeet: optional KV \"i\" has wrong type",
                                                   "3 parakeet: optional KV \"sa\" has wrong type"}));
}

}  // namespace
}  // namespace sornak
