/*
 * Checks how prompting text is screened for control tokens, joined from vocabulary terms and cut
 * to a token budget. make_tokenizer supplies a vocabulary in which plain text costs one token per
 * character, so budgets can be counted off the strings and ids_of can compute the expected ids.
 * Log lines are compared whole and in order, so a change in a message's wording or in the number
 * of messages fails these tests as surely as a wrong status.
 */
#include "text/prompting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace sornak {
namespace {

using Ids = std::vector<int32_t>;
using Strings = std::vector<std::string>;
using test::LogCapture;

// A raw vocabulary: every printable ASCII character is a piece of its own (id = byte - 0x20), so
// ordinary text encodes to one token per byte; then a few bracketed pieces of each kind.
const std::string kSpan48 = "<" + std::string(46, 'q') + ">";
// One byte longer than kSpan48. Both are control pieces in the table below, so length alone
// explains why one is refused and the other passes.
const std::string kSpan49 = "<" + std::string(47, 'q') + ">";

struct Special {
    std::string piece;
    int32_t type;
};
// Position fixes the id: the 95 printable characters take 0 to 94, so "<|en|>" is 95, "[INST]" 96
// and "<s>" 98. Adding an entry in the middle shifts the ids after it, which special_id follows.
const std::vector<Special> kSpecials = {
    {"<|en|>", 1},   // bar form, ordinary type
    {"[INST]", 3},   // control type
    {"[PLAIN]", 1},  // ordinary bracketed piece
    {"<s>", 1},      // bos
    {"</s>", 1},     // eos
    {"< x >", 3},    // a spaced comparison that happens to be a control piece
    {kSpan48, 3},   {kSpan49, 3},
};

// The cast to unsigned keeps a byte above 0x7F from turning negative before the subtraction. As an
// example, 'a' is 0x61, so its id is 65.
int32_t char_id(char c) { return static_cast<unsigned char>(c) - 0x20; }
int32_t special_id(const std::string & piece) {
    for (size_t i = 0; i < kSpecials.size(); ++i)
        if (kSpecials[i].piece == piece) return static_cast<int32_t>(95 + i);
    // A misspelt piece yields -1 here, which make_tokenizer would use as an index into
    // token_types, so names passed in must match the table exactly.
    return -1;
}

// Meant for printable ASCII only. A byte of 0x7F would give 95, which is already the id of
// "<|en|>".
Ids ids_of(const std::string & text) {
    Ids ids;
    for (char c : text) ids.push_back(char_id(c));
    return ids;
}

// The characters must be pushed before the special pieces, since char_id and special_id both
// assume that order. Types are filled in after set_raw_vocab, which takes none, and once tokens
// has its final size.
Tokenizer make_tokenizer() {
    Strings pieces;
    for (int c = 0x20; c < 0x7f; ++c) pieces.emplace_back(1, static_cast<char>(c));
    for (const auto & s : kSpecials) pieces.push_back(s.piece);
    const int32_t special[4] = {-1, special_id("<s>"), special_id("</s>"), -1};
    Tokenizer tok;
    if (tok.set_raw_vocab(std::move(pieces), special) != SORNAK_STATUS_OK) throw std::runtime_error("fixture");
    tok.token_types.assign(tok.tokens.size(), 1);
    for (const auto & s : kSpecials) tok.token_types[special_id(s.piece)] = s.type;
    // An added text may share an id with an ordinary piece. Here it borrows that of 'a', so a
    // refusal naming id 65 shows that the added text was matched although it is not in the piece
    // list.
    tok.add_special("<|added|>", char_id('a'));
    return tok;
}

// Builds the one log line a refusal must produce. The leading "3 " belongs to the captured line,
// and name is the label the caller gave the text.
std::string refusal(const char * name, const std::string & span, int32_t id) {
    return "3 " + std::string(name) + " contains the control token \"" + span + "\" (id " + std::to_string(id) +
           "); control tokens are not accepted in prompting text";
}

// A span is refused when it is an added text, a bar-form piece of whatever type, a control piece,
// or bos or eos. Brackets alone are not enough: "[PLAIN]" passes. In "<x [INST]>" the outer span
// is no piece, so the search must go on inside it to find "[INST]".
TEST(RejectControlTokensTest, SpansByKind) {
    const Tokenizer tok = make_tokenizer();
    struct Case {
        const char * what;
        std::string text;
        std::string refused_span;  // empty: the text passes
        int32_t refused_id;
    };
    const std::vector<Case> cases = {
        {"bar-form piece of ordinary type", "say <|en|> now", "<|en|>", special_id("<|en|>")},
        {"bar-form tag that is no piece", "say <|fr|> now", "", 0},
        {"bar-form added text", "x<|added|>", "<|added|>", char_id('a')},
        {"control-type bracketed piece", "[INST] hi", "[INST]", special_id("[INST]")},
        {"ordinary bracketed piece", "[PLAIN] hi", "", 0},
        {"bos piece", "a<s>b", "<s>", special_id("<s>")},
        {"eos piece", "a</s>", "</s>", special_id("</s>")},
        {"spaced comparison", "if a < b and c > d", "", 0},
        {"spaced comparison that is a control piece", "if < x > then", "< x >", special_id("< x >")},
        {"48-byte span is examined", "a" + kSpan48, kSpan48, special_id(kSpan48)},
        {"49-byte span is never examined", "a" + kSpan49 + "b", "", 0},
        {"nested span after an outer miss", "<x [INST]>", "[INST]", special_id("[INST]")},
        {"overlapping opening bytes", "<<|en|>", "<|en|>", special_id("<|en|>")},
        {"unclosed opening byte", "a < b [ c", "", 0},
        {"empty text", "", "", 0},
    };
    for (const auto & c : cases) {
        // A fresh capture for each case keeps one refusal's line from being counted against the
        // next.
        LogCapture log;
        const sornak_status st = reject_control_tokens(tok, c.text, "prompt");
        if (c.refused_span.empty()) {
            EXPECT_EQ(st, SORNAK_STATUS_OK) << c.what;
            EXPECT_TRUE(log.lines.empty()) << c.what;
        } else {
            EXPECT_EQ(st, SORNAK_STATUS_INVALID_ARGUMENT) << c.what;
            EXPECT_EQ(log.lines, Strings{refusal("prompt", c.refused_span, c.refused_id)}) << c.what;
        }
    }
}

TEST(PromptingTextTest, EncodeUserText) {
    const Tokenizer tok = make_tokenizer();
    LogCapture log;
    // Filled beforehand so that the checks below show the ids being replaced, not appended to.
    Ids out = {7, 7};
    // A bar-form tag that is no piece is encoded as ordinary text.
    EXPECT_EQ(encode_user_text(tok, "<|fr|>", &out, "prefix"), SORNAK_STATUS_OK);
    EXPECT_EQ(out, ids_of("<|fr|>"));
    EXPECT_EQ(encode_user_text(tok, "", &out, "prefix"), SORNAK_STATUS_OK);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(encode_user_text(tok, "go </s>", &out, "prefix"), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(log.lines, Strings{refusal("prefix", "</s>", special_id("</s>"))});
    // The encoder's own status passes through: a vocabulary it cannot serve.
    Tokenizer sentencepiece;
    // A default-constructed tokenizer is enough to get this status, and no vocabulary needs to be
    // loaded.
    EXPECT_EQ(encode_user_text(sentencepiece, "ab", &out, "prefix"), SORNAK_STATUS_NOT_IMPLEMENTED);
}

TEST(PromptingTextTest, CollectTrimAndJoin) {
    // The null and the empty entry sit between two real ones, so skipping them must not end the
    // walk early.
    const char * const vocab[] = {"alpha", nullptr, "", "beta"};
    sornak_run_params p;
    sornak_run_params_init(&p);
    EXPECT_TRUE(collect_vocabulary_terms(nullptr).empty());
    EXPECT_TRUE(collect_vocabulary_terms(&p).empty());
    p.vocabulary = vocab;
    p.n_vocabulary = 4;
    EXPECT_EQ(collect_vocabulary_terms(&p), (Strings{"alpha", "beta"}));
    p.n_vocabulary = 1;
    // The count bounds the read: with 1, "beta" is left out although the array goes on.
    EXPECT_EQ(collect_vocabulary_terms(&p), Strings{"alpha"});
    p.n_vocabulary = -1;
    // A negative count means no terms, even with the array pointer still set.
    EXPECT_TRUE(collect_vocabulary_terms(&p).empty());

    EXPECT_EQ(trim_whitespace(" \t\n\v\f\rsay  it\r\n "), "say  it");
    EXPECT_EQ(trim_whitespace(" \t "), "");
    EXPECT_EQ(trim_whitespace("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");  // only ASCII spaces

    // The joiner's parts are prefix, separator and suffix, in that order.
    const VocabJoiner j{"Terms: ", ", ", "."};
    const Strings terms = {"a", "b", "c"};
    // With no terms the prefix and suffix are dropped too, so the result is empty and not "Terms:
    // .".
    EXPECT_EQ(join_vocabulary_terms(j, terms, 0), "");
    EXPECT_EQ(join_vocabulary_terms(j, terms, 1), "Terms: a.");
    EXPECT_EQ(join_vocabulary_terms(j, terms, 3), "Terms: a, b, c.");
    // A count above the number of terms is cut to that number.
    EXPECT_EQ(join_vocabulary_terms(j, terms, 9), "Terms: a, b, c.");

    const Tokenizer tok = make_tokenizer();
    // The old id must go even when there are no terms to encode.
    Ids out = {1};
    EXPECT_EQ(encode_vocabulary_terms(tok, j, terms, 0, &out), SORNAK_STATUS_OK);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(encode_vocabulary_terms(tok, j, terms, 2, &out), SORNAK_STATUS_OK);
    EXPECT_EQ(out, ids_of("Terms: a, b."));
}

// Terms are served before context. They are dropped from the end until the joined text fits, and
// the context then keeps its last tokens in what remains. With budget 10, "abcd" takes 4 and
// leaves 6, so "abcdefghijkl" is cut to "ghijkl". A cut is not an error: the status stays OK and
// one warning line reports it.
TEST(BuildPromptTokensTest, Budgets) {
    const Tokenizer tok = make_tokenizer();
    struct Case {
        const char * what;
        Strings terms;
        VocabJoiner joiner;
        std::string prompt;
        int32_t budget;
        uint64_t kept_terms;
        std::string vocab_text;
        std::string context_kept;
        Strings log;
    };
    const VocabJoiner plain{"", "", ""};
    const VocabJoiner comma{"", ",", ""};
    const VocabJoiner parens{"(", ",", ")"};
    // Prefix and suffix count against the budget as well: five terms in parentheses cost 5
    // letters, 4 commas and 2 brackets, 11 tokens in all.
    const std::vector<Case> cases = {
        {"everything fits", {"ab", "cd"}, comma, "xyz", 8, 2, "ab,cd", "xyz", {}},
        {"context gives way first",
         {"ab", "cd"},
         plain,
         "abcdefghijkl",
         10,
         2,
         "abcd",
         "ghijkl",
         {"2 whisper run: kept the last 6 of 12 context tokens (prompt budget: 10 tokens)"}},
        {"terms dropped and context emptied",
         {"ab", "cd", "efg"},
         comma,
         "xyz",
         5,
         2,
         "ab,cd",
         "",
         {"2 whisper run: dropped 1 of 3 vocabulary terms; kept the last 0 of 3 context tokens (prompt budget: 5 "
          "tokens)"}},
        {"negative budget drops everything",
         {"ab"},
         comma,
         "x",
         -3,
         0,
         "",
         "",
         {"2 whisper run: dropped 1 of 1 vocabulary terms; kept the last 0 of 1 context tokens (prompt budget: 0 "
          "tokens)"}},
        {"one term alone over the budget",
         {"abcdef"},
         comma,
         "",
         3,
         0,
         "",
         "",
         {"2 whisper run: dropped 1 of 1 vocabulary terms (prompt budget: 3 tokens)"}},
        // "(a,b)" is 5 tokens, "(a,b,c)" 7: the search keeps two of five terms.
        {"longest leading run that fits",
         {"a", "b", "c", "d", "e"},
         parens,
         "",
         6,
         2,
         "(a,b)",
         "",
         {"2 whisper run: dropped 3 of 5 vocabulary terms (prompt budget: 6 tokens)"}},
        {"exact fit", {"a", "b", "c", "d", "e"}, parens, "", 11, 5, "(a,b,c,d,e)", "", {}},
        {"nothing at all", {}, comma, "", 0, 0, "", "", {}},
    };
    for (const auto & c : cases) {
        LogCapture log;
        PromptTokens out;
        // Stale values that must be overwritten even where the result is zero terms and empty
        // text.
        out.kept_terms = 99;
        out.vocab_text = "stale";
        ASSERT_EQ(build_prompt_tokens(tok, c.terms, c.joiner, c.prompt, c.budget, "whisper run", &out),
                  SORNAK_STATUS_OK)
            << c.what;
        EXPECT_EQ(out.kept_terms, c.kept_terms) << c.what;
        EXPECT_EQ(out.vocab_text, c.vocab_text) << c.what;
        // The ids must spell exactly the kept text, which ties the two outputs together.
        EXPECT_EQ(out.vocab_ids, ids_of(c.vocab_text)) << c.what;
        EXPECT_EQ(out.context_ids, ids_of(c.context_kept)) << c.what;
        EXPECT_EQ(log.lines, c.log) << c.what;
    }
}

// Refusals come from either input, and the logged label tells which. The budget of 100 is far
// above each text's length, so truncation plays no part.
TEST(BuildPromptTokensTest, ControlTokensRefused) {
    const Tokenizer tok = make_tokenizer();
    struct Case {
        const char * what;
        Strings terms;
        std::string prompt;
        std::string log;
    };
    const std::vector<Case> cases = {
        {"in a term", {"ok", "[INST]"}, "fine", refusal("vocabulary", "[INST]", special_id("[INST]"))},
        // The check runs on the joined text: two harmless halves can form a tag.
        {"formed by joining", {"<|e", "n|>"}, "", refusal("vocabulary", "<|en|>", special_id("<|en|>"))},
        {"in the prompt", {"ok"}, "then <s>", refusal("prompt", "<s>", special_id("<s>"))},
    };
    for (const auto & c : cases) {
        LogCapture log;
        PromptTokens out;
        // An empty joiner puts nothing between the terms, which is what lets "<|e" and "n|>" meet
        // as "<|en|>".
        EXPECT_EQ(build_prompt_tokens(tok, c.terms, VocabJoiner{}, c.prompt, 100, "moss run", &out),
                  SORNAK_STATUS_INVALID_ARGUMENT)
            << c.what;
        EXPECT_EQ(log.lines, Strings{c.log}) << c.what;
    }
}

}  // namespace
}  // namespace sornak
