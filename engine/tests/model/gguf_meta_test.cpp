/*
 * Exercises the typed GGUF metadata getters and the label table parser. The try getters answer 1
 * for a value read, 0 for an absent key and 2 for a wrong type, and write the output only on 1.
 * The require and optional getters return a status instead and log each refusal under the caller's
 * tag; they differ in that an absent key is an error for the first and yields the default for the
 * second. The getter tests share a fixture whose writer holds a key for each stored type they
 * need, so one key serves as the good input of one getter and the wrong type of another.
 */
#include "model/gguf_meta.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/gguf_writer.h"
#include "support/log_capture.h"

namespace sornak {
namespace {

using test::LogCapture;

// gtest builds a new fixture for each test, so every test reads a freshly written set of keys.
class GgufMetaTest : public ::testing::Test {
  protected:
    // The arrays "sa0" and "ia0" are present but empty, which lets the tests tell an empty array
    // from an absent key. The key "nope" is deliberately never written.
    GgufMetaTest() {
        w.u32("u", 7).i32("i", -3).f32("f", 1.5f).boolean("b", true).str("s", "text");
        w.strs("sa", {"en", "de"}).strs("sa0", {}).i32s("ia", {4, -5}).i32s("ia0", {}).f32s("fa", {1.0f});
    }
    test::GgufWriter w;
    const gguf_context * g() const { return w.raw(); }
};

// The integer getters share one signature and run from a table; the float and string getters are
// checked by hand after it.
TEST_F(GgufMetaTest, TryScalarGettersByStoredType) {
    // No key stores 99, so finding it afterwards proves the getter did not write.
    constexpr int32_t kSentinel = 99;
    struct Case {
        const char * key;
        int (*get)(const gguf_context *, const char *, int32_t *);
        const char * getter;
        int answer;
        int32_t value;  // kSentinel: untouched
    };
    // gguf_try_int accepts both INT32 and UINT32, whereas gguf_try_u32 refuses the INT32 -3 and
    // the BOOL. Neither converts the float 1.5.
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
    // An integer is not widened to float: "u" holds 7, but the answer is 2 and f keeps -1.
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
    // A null context answers 0, the same as an absent key, and s is not checked again after it.
    EXPECT_EQ(gguf_try_string(nullptr, "s", &s), 0);
}

// The vectors start with one old element, so a getter that clears its output before checking the
// type, or appends instead of replacing, fails here.
TEST_F(GgufMetaTest, TryArrayGettersReplaceOnlyOnRead) {
    std::vector<std::string> strs = {"old"};
    EXPECT_EQ(gguf_try_string_array(g(), "ia", &strs), 2);
    // A scalar string is a wrong type, not an array of one element.
    EXPECT_EQ(gguf_try_string_array(g(), "s", &strs), 2);
    EXPECT_EQ(gguf_try_string_array(g(), "nope", &strs), 0);
    EXPECT_EQ(strs, std::vector<std::string>{"old"});
    EXPECT_EQ(gguf_try_string_array(g(), "sa", &strs), 1);
    EXPECT_EQ(strs, (std::vector<std::string>{"en", "de"}));
    // A present but empty array counts as read: the answer is 1 and the old contents go. An absent
    // key answers 0 and keeps them.
    EXPECT_EQ(gguf_try_string_array(g(), "sa0", &strs), 1);
    EXPECT_TRUE(strs.empty());

    std::vector<int32_t> ints = {1};
    // Three ways to be wrong: an array of floats, an array of strings and an INT32 that is no
    // array.
    EXPECT_EQ(gguf_try_i32_array(g(), "fa", &ints), 2);
    EXPECT_EQ(gguf_try_i32_array(g(), "sa", &ints), 2);
    EXPECT_EQ(gguf_try_i32_array(g(), "i", &ints), 2);
    EXPECT_EQ(ints, std::vector<int32_t>{1});
    EXPECT_EQ(gguf_try_i32_array(g(), "ia", &ints), 1);
    EXPECT_EQ(ints, (std::vector<int32_t>{4, -5}));
    EXPECT_EQ(gguf_try_i32_array(g(), "ia0", &ints), 1);
    EXPECT_TRUE(ints.empty());
}

// The tag passed in, such as "parakeet", only prefixes the message. The text is the same for a
// missing key and a wrong type, so callers cannot tell them apart by status or by log.
TEST_F(GgufMetaTest, RequiredGettersLogMissingOrWrongType) {
    LogCapture log;
    int32_t v = 0;
    float f = 0;
    std::string s;
    EXPECT_EQ(gguf_require_u32(g(), "u", "parakeet", &v), SORNAK_STATUS_OK);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(gguf_require_f32(g(), "f", "parakeet", &f), SORNAK_STATUS_OK);
    EXPECT_EQ(gguf_require_string(g(), "s", "parakeet", &s), SORNAK_STATUS_OK);
    // Checked before the failing calls, so that the three lines compared below can come from them
    // alone.
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(gguf_require_u32(g(), "i", "parakeet", &v), SORNAK_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(gguf_require_f32(g(), "nope", "canary", &f), SORNAK_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(gguf_require_string(g(), "u", "canary", &s), SORNAK_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"3 parakeet: required KV \"i\" missing or wrong type",
                                                   "3 canary: required KV \"nope\" missing or wrong type",
                                                   "3 canary: required KV \"u\" missing or wrong type"}));
}

// Each default differs from the value stored in the file, so the result shows which of the two was
// used.
TEST_F(GgufMetaTest, OptionalGettersTakeDefaultOrRefuseWrongType) {
    LogCapture log;
    int32_t v = 0;
    EXPECT_EQ(gguf_optional_i32(g(), "nope", "x", 12, &v), SORNAK_STATUS_OK);
    EXPECT_EQ(v, 12);
    EXPECT_EQ(gguf_optional_i32(g(), "i", "x", 12, &v), SORNAK_STATUS_OK);
    EXPECT_EQ(v, -3);
    bool b = false;
    EXPECT_EQ(gguf_optional_bool(g(), "nope", "x", true, &b), SORNAK_STATUS_OK);
    EXPECT_TRUE(b);
    // b is already true from the default above; without this reset the next check would pass even
    // if nothing were read.
    b = false;
    EXPECT_EQ(gguf_optional_bool(g(), "b", "x", false, &b), SORNAK_STATUS_OK);
    EXPECT_TRUE(b);
    std::string s;
    EXPECT_EQ(gguf_optional_string(g(), "nope", "x", "dflt", &s), SORNAK_STATUS_OK);
    EXPECT_EQ(s, "dflt");
    EXPECT_EQ(gguf_optional_string(g(), "s", "x", "dflt", &s), SORNAK_STATUS_OK);
    EXPECT_EQ(s, "text");
    EXPECT_TRUE(log.lines.empty());

    // A UINT32 is not an INT32 here; every refusal leaves the output as it was.
    v = 5;
    EXPECT_EQ(gguf_optional_i32(g(), "u", "parakeet", 12, &v), SORNAK_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(gguf_optional_bool(g(), "i", "parakeet", true, &b), SORNAK_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(gguf_optional_string(g(), "sa", "parakeet", "dflt", &s), SORNAK_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(s, "text");
    EXPECT_EQ(log.lines, (std::vector<std::string>{"3 parakeet: optional KV \"u\" has wrong type",
                                                   "3 parakeet: optional KV \"i\" has wrong type",
                                                   "3 parakeet: optional KV \"sa\" has wrong type"}));
}

// Runs the parser on codes, names and "alias=code" strings. The row that parses checks the whole
// table; each failing row checks the exact message and that the output was not touched.
TEST(LabelTableTest, Cases) {
    struct Case {
        std::vector<std::string> codes, names, aliases;
        const char * error;  // null: parses
    };
    const std::vector<std::string> en_de = {"en", "de"}, names = {"English", "German"};
    // An alias must point at a code, not at another alias: "x=eng" fails although "eng=en" was
    // accepted just before it. An alias may not repeat a code ("de=en") or an earlier alias
    // ("eng=de"), and both sides of the equals sign must be non-empty.
    const std::vector<Case> cases = {
        {en_de, names, {"eng=en", "ger=de"}, nullptr},
        {en_de, names, {"eng=en", "x=eng"}, "lid: label table: alias names an unknown code 'x=eng'"},
        {en_de, names, {"de=en"}, "lid: label table: alias collides with a code or another alias 'de=en'"},
        {en_de, names, {"eng=en", "eng=de"}, "lid: label table: alias collides with a code or another alias 'eng=de'"},
        {en_de, names, {"=en"}, "lid: label table: malformed alias (want alias=code) '=en'"},
        {en_de, names, {"eng="}, "lid: label table: malformed alias (want alias=code) 'eng='"},
        {en_de, names, {"eng"}, "lid: label table: malformed alias (want alias=code) 'eng'"},
        {{"en", "en"}, names, {}, "lid: label table: duplicate code 'en'"},
        {{"en", ""}, names, {}, "lid: label table: empty code at index '1'"},
        {en_de, {"English"}, {}, "lid: label table: 2 codes vs 1 names"},
        {{}, {}, {}, "lid: label table: 0 codes vs 0 names"},
    };
    for (const auto & c : cases) {
        LogCapture log;
        // The parser takes its inputs by non-const pointer, so it gets copies and the case's own
        // lists stay intact for the comparisons below.
        auto codes = c.codes, nm = c.names, aliases = c.aliases;
        LabelTable table;
        // An earlier value that must survive any refusal and be replaced on success.
        table.codes = {"previous"};
        const sornak_status st = parse_label_table(&codes, &nm, &aliases, "lid", &table);
        if (!c.error) {
            EXPECT_EQ(st, SORNAK_STATUS_OK);
            EXPECT_EQ(table.codes, c.codes);
            EXPECT_EQ(table.names, c.names);
            // Codes and aliases share one index, which maps each to the code's position: "en" is 0
            // and "de" is 1, so "eng" gives 0 and "ger" gives 1.
            EXPECT_EQ(table.index, (std::map<std::string, int32_t>{{"de", 1}, {"en", 0}, {"eng", 0}, {"ger", 1}}));
            EXPECT_TRUE(log.lines.empty());
        } else {
            EXPECT_EQ(st, SORNAK_STATUS_GGUF_LOAD_ERROR) << c.error;
            EXPECT_EQ(table.codes, std::vector<std::string>{"previous"}) << c.error;
            EXPECT_EQ(log.lines, std::vector<std::string>{std::string("3 ") + c.error});
        }
    }
}

}  // namespace
}  // namespace sornak
