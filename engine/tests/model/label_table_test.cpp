/*
 * Checks that parse_label_table turns parallel code and name lists plus "alias=code" strings into
 * one lookup table, or refuses them with a single log line and leaves the previous table alone.
 */
#include "model/label_table.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace sornak {
namespace {

using test::LogCapture;

TEST(LabelTableTest, Cases) {
    struct Case {
        std::vector<std::string> codes, names, aliases;
        const char * error;  // null: parses
    };
    const std::vector<std::string> en_de = {"en", "de"}, names = {"English", "German"};
    // The failing rows each break one rule: aliases must be well formed, unique and aimed at a
    // real code; codes must be unique and non-empty; and there must be as many names as codes,
    // with at least one of each. "x=eng" fails because "eng" is itself an alias, so aliases do not
    // chain.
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
        // Copies, because the parser receives mutable pointers and the originals are needed for
        // comparison.
        auto codes = c.codes, nm = c.names, aliases = c.aliases;
        LabelTable table;
        table.codes = {"previous"};
        const sornak_status st = parse_label_table(&codes, &nm, &aliases, "lid", &table);
        if (!c.error) {
            EXPECT_EQ(st, SORNAK_STATUS_OK);
            EXPECT_EQ(table.codes, c.codes);
            EXPECT_EQ(table.names, c.names);
            // Aliases resolve straight to the position of their code, so "ger=de" stores 1, the
            // same number as "de".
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
