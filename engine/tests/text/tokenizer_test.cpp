/*
 * Checks the Tokenizer's loading, lookups, encoding and decoding on tiny vocabularies whose ids
 * can be traced by hand. Fixtures are described in a GgufWriter, sent through a real file by
 * round_trip and read by load; raw vocabularies can also go straight to set_raw_vocab. A piece's
 * id is its position in the list, so reordering a list changes the expected ids. Log lines are
 * compared whole, and where only encode's messages matter the capture starts after the fixture has
 * loaded.
 */
#include "text/tokenizer.h"

#include <ggml-cpp.h>
#include <gguf.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/gguf_writer.h"
#include "support/log_capture.h"
#include "text/unicode.h"

namespace sornak {
namespace {

using Ids = std::vector<int32_t>;
using Strings = std::vector<std::string>;

using test::LogCapture;

// Writes the metadata to a GGUF file and reads it back, as a model load does.
gguf_context_ptr round_trip(const test::GgufWriter & w) {
    // The process id separates test binaries running side by side, and the counter separates calls
    // within one process.
    static std::atomic<int> counter{0};
    const std::string path =
        ::testing::TempDir() + "tokenizer_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + ".gguf";
    w.write(path);
    gguf_init_params params{};
    // Only the metadata is wanted, so no tensor data is to be allocated.
    params.no_alloc = true;
    gguf_context_ptr g(gguf_init_from_file(path.c_str(), params));
    // Removed before the null check, so a file that cannot be read does not stay behind when the
    // throw follows.
    std::remove(path.c_str());
    if (!g) throw std::runtime_error("unreadable fixture " + path);
    return g;
}

// The context is a temporary, freed as soon as load returns. The tests read the tokenizer's fields
// after that, so load must copy what it keeps.
sornak_status load(Tokenizer * tok, const test::GgufWriter & w) { return tok->load(round_trip(w).get()); }

// The byte-level spelling of plain text.
std::string bl(const std::string & plain) {
    // Works byte by byte, not by character: "é" is two bytes and becomes two alphabet characters.
    // Fixtures need this spelling because a byte-level vocabulary stores its pieces that way.
    std::string out;
    for (unsigned char c : plain) out += unicode::byte_to_utf8(c);
    return out;
}

// ---- loading ----------------------------------------------------------------------------------

void base_vocab(test::GgufWriter & w) {
    // A complete, valid set of keys for four tokens. Cases change one key at a time, so a failure
    // can be put down to that key. The special ids are written partly as UINT32 and partly as
    // INT32, so both types must be readable.
    w.str("tokenizer.ggml.model", "gpt2")
        .str("tokenizer.ggml.pre", "gpt2")
        .strs("tokenizer.ggml.tokens", {"a", "b", "ab", "<unk>"})
        .f32s("tokenizer.ggml.scores", {0, -1, -2, -3})
        .i32s("tokenizer.ggml.token_type", {1, 1, 1, 2})
        .strs("tokenizer.ggml.merges", {"a b"})
        .u32("tokenizer.ggml.unknown_token_id", 3)
        .i32("tokenizer.ggml.bos_token_id", 0)
        .i32("tokenizer.ggml.eos_token_id", 1)
        .u32("tokenizer.ggml.blank_token_id", 2);
}

// Tokens are required, while scores may be missing; a key that is present must have the right type
// and length. An unknown model is told apart from a broken file by its own status, and model names
// are matched with their case, so "BPE" is not "bpe". Of these failures only the merge cases log a
// line.
TEST(TokenizerLoadTest, FailuresByKey) {
    struct Case {
        const char * what;
        std::function<void(test::GgufWriter &)> edit;
        sornak_status status;
        Strings log;
    };
    const sornak_status kBad = SORNAK_STATUS_GGUF_LOAD_ERROR;
    const std::vector<Case> cases = {
        {"complete", [](auto &) {}, SORNAK_STATUS_OK, {}},
        {"model absent", [](auto & w) { w.remove("tokenizer.ggml.model"); }, kBad, {}},
        {"model not a string", [](auto & w) { w.u32("tokenizer.ggml.model", 1); }, kBad, {}},
        {"model upper case", [](auto & w) { w.str("tokenizer.ggml.model", "BPE"); }, SORNAK_STATUS_NOT_IMPLEMENTED, {}},
        {"model unknown",
         [](auto & w) { w.str("tokenizer.ggml.model", "wordpiece"); },
         SORNAK_STATUS_NOT_IMPLEMENTED,
         {}},
        {"pre not a string", [](auto & w) { w.i32("tokenizer.ggml.pre", 2); }, kBad, {}},
        {"tokens absent", [](auto & w) { w.remove("tokenizer.ggml.tokens"); }, kBad, {}},
        {"tokens empty", [](auto & w) { w.strs("tokenizer.ggml.tokens", {}); }, kBad, {}},
        {"tokens not strings",
         [](auto & w) {
             // A non-empty array, so it is the element type that is refused and not the length.
             w.i32s("tokenizer.ggml.tokens", {1, 2});
         },
         kBad,
         {}},
        {"scores short",
         [](auto & w) {
             // Three scores for four tokens: per-token arrays must match the token count exactly.
             w.f32s("tokenizer.ggml.scores", {0, 0, 0});
         },
         kBad,
         {}},
        {"scores not floats",
         [](auto & w) {
             // Four entries, the right count, which leaves the integer type as the only reason to
             // refuse.
             w.i32s("tokenizer.ggml.scores", {0, 0, 0, 0});
         },
         kBad,
         {}},
        {"scores absent", [](auto & w) { w.remove("tokenizer.ggml.scores"); }, SORNAK_STATUS_OK, {}},
        {"token types long",
         [](auto & w) {
             // One entry too many is refused just as one too few is.
             w.i32s("tokenizer.ggml.token_type", {1, 1, 1, 1, 1});
         },
         kBad,
         {}},
        {"token types not int32",
         [](auto & w) {
             // The count is right again, and the values would be valid types if they were
             // integers.
             w.f32s("tokenizer.ggml.token_type", {1, 1, 1, 1});
         },
         kBad,
         {}},
        {"merges not strings", [](auto & w) { w.i32s("tokenizer.ggml.merges", {1}); }, kBad, {}},
        {"merge space only first",
         [](auto & w) {
             // Merge 0 is valid, so the message must name index 1. Its only space comes first and
             // would leave an empty left half, so it does not count as a separator.
             w.strs("tokenizer.ggml.merges", {"a b", " ab"});
         },
         kBad,
         {"3 tokenizer.load: merge 1 has no space separator: \" ab\""}},
        {"merge without space",
         [](auto & w) { w.strs("tokenizer.ggml.merges", {"ab"}); },
         kBad,
         {"3 tokenizer.load: merge 0 has no space separator: \"ab\""}},
        {"unknown id a float", [](auto & w) { w.f32("tokenizer.ggml.unknown_token_id", 3); }, kBad, {}},
        {"eos id a string", [](auto & w) { w.str("tokenizer.ggml.eos_token_id", "1"); }, kBad, {}},
    };
    for (const auto & c : cases) {
        test::GgufWriter w;
        base_vocab(w);
        c.edit(w);
        // Started after the edit and before the load, and renewed for each case, so the lines
        // belong to this load alone.
        LogCapture log;
        Tokenizer tok;
        EXPECT_EQ(load(&tok, w), c.status) << c.what;
        EXPECT_EQ(log.lines, c.log) << c.what;
    }
    Tokenizer tok;
    // A missing context is the caller's mistake and gets a different status from a bad file.
    EXPECT_EQ(tok.load(nullptr), SORNAK_STATUS_INVALID_ARGUMENT);
}

// Real transducer and CTC files put the blank right after the last piece; only an id that would
// index past the pieces (or, for the blank, past that extra class) refuses the file.
TEST(TokenizerLoadTest, SpecialIdRange) {
    // With four tokens the valid ids are 0 to 3, and the blank may also be 4. Negative values pass
    // and are stored as they are, -2 included.
    struct Case {
        const char * key;
        int64_t value;  // written as UINT32 when it does not fit INT32
        bool accepted;
        // The value after conversion to int32. 0xFFFFFFFF becomes -1 and is accepted like other
        // negative ids, while 0x7FFFFFFF stays positive and is far past the vocabulary. For
        // refused cases this field is not read.
        int32_t stored;
    };
    const Case cases[] = {
        {"tokenizer.ggml.blank_token_id", 4, true, 4},
        {"tokenizer.ggml.blank_token_id", 3, true, 3},
        {"tokenizer.ggml.blank_token_id", 0, true, 0},
        {"tokenizer.ggml.blank_token_id", -1, true, -1},
        {"tokenizer.ggml.blank_token_id", 5, false, 0},
        {"tokenizer.ggml.blank_token_id", 100, false, 0},
        {"tokenizer.ggml.unknown_token_id", 3, true, 3},
        {"tokenizer.ggml.unknown_token_id", 4, false, 0},
        {"tokenizer.ggml.bos_token_id", 4, false, 0},
        {"tokenizer.ggml.bos_token_id", -2, true, -2},
        {"tokenizer.ggml.eos_token_id", 3, true, 3},
        {"tokenizer.ggml.eos_token_id", 4, false, 0},
        {"tokenizer.ggml.eos_token_id", 0xFFFFFFFFll, true, -1},
        {"tokenizer.ggml.eos_token_id", 0x7FFFFFFFll, false, 0},
    };
    for (const Case & c : cases) {
        const std::string what = std::string(c.key) + " = " + std::to_string(c.value);
        test::GgufWriter w;
        base_vocab(w);
        // The writer's type follows the value: 0xFFFFFFFF exceeds INT32_MAX and can only be
        // written unsigned.
        if (c.value > INT32_MAX)
            w.u32(c.key, static_cast<uint32_t>(c.value));
        else
            w.i32(c.key, static_cast<int32_t>(c.value));
        LogCapture log;
        Tokenizer tok;
        const sornak_status st = load(&tok, w);
        if (!c.accepted) {
            EXPECT_EQ(st, SORNAK_STATUS_GGUF_LOAD_ERROR) << what;
            // The message shows the id as int32 and gives the token count, which stays 4 even for
            // the blank, whose limit is one higher.
            EXPECT_EQ(log.lines,
                      Strings{"3 tokenizer.load: " + std::string(c.key) + " = " +
                              std::to_string(static_cast<int32_t>(c.value)) + " is outside the vocabulary of 4 tokens"})
                << what;
            // After a refusal the tokenizer's fields are not looked at.
            continue;
        }
        ASSERT_EQ(st, SORNAK_STATUS_OK) << what;
        EXPECT_TRUE(log.lines.empty()) << what;
        const std::string key = c.key;
        // Picks the field that belongs to the key under test; eos is the fallback, so a new key in
        // the table needs its own branch here.
        const int32_t got = key == "tokenizer.ggml.blank_token_id"     ? tok.blank_id
                            : key == "tokenizer.ggml.unknown_token_id" ? tok.unk_id
                            : key == "tokenizer.ggml.bos_token_id"     ? tok.bos_id
                                                                       : tok.eos_id;
        EXPECT_EQ(got, c.stored) << what;
    }
}

TEST(TokenizerLoadTest, FieldsOfACompleteFile) {
    test::GgufWriter w;
    base_vocab(w);
    // Replaces the base list. "x y z" has two spaces, so its halves are "x" and "y z", and the
    // third line repeats the first.
    w.strs("tokenizer.ggml.merges", {"a b", "x y z", "a b"});
    Tokenizer tok;
    ASSERT_EQ(load(&tok, w), SORNAK_STATUS_OK);
    EXPECT_EQ(tok.kind, TokenizerKind::byte_level);
    EXPECT_EQ(tok.model, "gpt2");
    EXPECT_EQ(tok.pre, "gpt2");
    EXPECT_EQ(tok.tokens, (Strings{"a", "b", "ab", "<unk>"}));
    EXPECT_EQ(tok.scores, (std::vector<float>{0, -1, -2, -3}));
    EXPECT_EQ(tok.token_types, (Ids{1, 1, 1, 2}));
    // Split at the first space; a repeated merge keeps its first rank.
    EXPECT_EQ(tok.merge_ranks.size(), 2u);
    // The key is the two halves joined by the byte 0x1F. The literal is split in two because a
    // hexadecimal escape takes every hex digit that follows, and "b" is one; "y" in the next key
    // is not, so that literal stays whole.
    EXPECT_EQ(tok.merge_ranks.at("a\x1f"
                                 "b"),
              0);
    EXPECT_EQ(tok.merge_ranks.at("x\x1fy z"), 1);
    EXPECT_EQ(tok.unk_id, 3);
    EXPECT_EQ(tok.bos_id, 0);
    EXPECT_EQ(tok.eos_id, 1);
    EXPECT_EQ(tok.blank_id, 2);
}

// The model name alone selects the kind. An absent pre-tokenizer key becomes "qwen2", but a key
// that is present and empty is kept as "", so the two can still be told apart after loading.
TEST(TokenizerLoadTest, KindsDefaultsAndDuplicates) {
    struct Case {
        const char * model;
        TokenizerKind kind;
    };
    for (const auto & c : {Case{"bpe", TokenizerKind::sentencepiece}, Case{"unigram", TokenizerKind::sentencepiece},
                           Case{"gpt2", TokenizerKind::byte_level}, Case{"char", TokenizerKind::raw_pieces}}) {
        test::GgufWriter w;
        w.str("tokenizer.ggml.model", c.model).strs("tokenizer.ggml.tokens", {"x"});
        Tokenizer tok;
        ASSERT_EQ(load(&tok, w), SORNAK_STATUS_OK) << c.model;
        EXPECT_EQ(tok.kind, c.kind) << c.model;
        EXPECT_EQ(tok.pre, "qwen2") << c.model;
        // Optional arrays that are absent stay empty and are not filled with defaults.
        EXPECT_TRUE(tok.scores.empty() && tok.token_types.empty() && tok.merge_ranks.empty());
        EXPECT_EQ(tok.unk_id, -1);
        EXPECT_EQ(tok.bos_id, -1);
        EXPECT_EQ(tok.eos_id, -1);
        EXPECT_EQ(tok.blank_id, -1);
    }
    test::GgufWriter w;
    w.str("tokenizer.ggml.model", "char").str("tokenizer.ggml.pre", "");
    w.strs("tokenizer.ggml.tokens", {"p0", "p1", "p2", "p3", "p4", "dup", "p6", "p7", "p8", "dup"});
    Tokenizer tok;
    ASSERT_EQ(load(&tok, w), SORNAK_STATUS_OK);
    EXPECT_EQ(tok.pre, "");
    // "dup" is both piece 5 and piece 9, and the lower id wins.
    EXPECT_EQ(tok.find("dup"), 5);
}

// ---- lookups ----------------------------------------------------------------------------------

TEST(TokenizerLookupTest, PieceFindAndSpecialFlags) {
    // Neither types nor special ids are written at first, so the flags can rest only on the pieces
    // themselves. The second load adds both.
    test::GgufWriter w;
    w.str("tokenizer.ggml.model", "bpe").strs("tokenizer.ggml.tokens", {"<unk>", "<s>", "▁a", "b"});
    Tokenizer tok;
    ASSERT_EQ(load(&tok, w), SORNAK_STATUS_OK);
    // No token types, no unknown id: the "<unk>" piece alone makes id 0 special.
    EXPECT_TRUE(tok.is_special(0));
    // A bracketed name such as "<s>" does not make a piece special; "<unk>" is the exception.
    EXPECT_FALSE(tok.is_special(1));
    EXPECT_FALSE(tok.is_control(1));
    EXPECT_FALSE(tok.is_special(-1));
    EXPECT_EQ(tok.piece(2), "▁a");
    EXPECT_EQ(tok.piece(-1), "");
    // One past the last id gives an empty string, as a negative id does.
    EXPECT_EQ(tok.piece(4), "");
    EXPECT_EQ(tok.find("b"), 3);
    EXPECT_EQ(tok.find("zz"), -1);
    // False for this kind because encode refuses it; such vocabularies go through
    // encode_sentencepiece.
    EXPECT_FALSE(tok.can_encode());

    w.i32s("tokenizer.ggml.token_type", {1, 3, 1, 2}).i32("tokenizer.ggml.unknown_token_id", 2);
    // Loading again into the same object must take up the new types and unknown id.
    ASSERT_EQ(load(&tok, w), SORNAK_STATUS_OK);
    EXPECT_TRUE(tok.is_control(1));
    EXPECT_TRUE(tok.is_special(1));  // control
    EXPECT_TRUE(tok.is_special(2));  // the unknown id
    EXPECT_TRUE(tok.is_special(3));  // unknown type
    EXPECT_FALSE(tok.is_control(3));
    // Id 4 is past both the tokens and the types, so the lookup has to check its range first.
    EXPECT_FALSE(tok.is_control(4));
}

TEST(TokenizerLookupTest, RawVocabularyAndAddedTexts) {
    Tokenizer tok;
    // The order is unknown, bos, eos, blank, with -1 for none.
    const int32_t special[4] = {0, 1, 2, -1};
    ASSERT_EQ(tok.set_raw_vocab({"!", "a", "b", "a"}, special), SORNAK_STATUS_OK);
    EXPECT_EQ(tok.kind, TokenizerKind::raw_pieces);
    EXPECT_TRUE(tok.model.empty() && tok.pre.empty());
    // "a" appears at 1 and 3; the first is found, as with a vocabulary read from a file.
    EXPECT_EQ(tok.find("a"), 1);
    EXPECT_EQ(tok.eos_id, 2);
    EXPECT_EQ(tok.blank_id, -1);
    EXPECT_TRUE(tok.can_encode());
    tok.add_special("<|endoftext|>", 7);
    tok.add_special("<|endoftext|>", 9);
    // For added texts the last call wins, the reverse of duplicate pieces. The ids 7 and 9 lie
    // outside the four pieces and are returned all the same.
    EXPECT_EQ(tok.find("<|endoftext|>"), 9);
    // An empty list changes nothing.
    EXPECT_EQ(tok.set_raw_vocab({}, special), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(tok.tokens.size(), 4u);
    EXPECT_EQ(tok.find("<|endoftext|>"), 9);
    // A new vocabulary forgets the added texts.
    ASSERT_EQ(tok.set_raw_vocab({"x"}, special), SORNAK_STATUS_OK);
    EXPECT_EQ(tok.find("<|endoftext|>"), -1);
}

// ---- byte-level encoding ----------------------------------------------------------------------

// A "gpt2" vocabulary of the given byte-level pieces and merges (both in plain text).
Tokenizer byte_level(const Strings & plain_pieces, const std::vector<std::pair<std::string, std::string>> & merges,
                     const char * pre = "gpt2") {
    // Goes through a file and load because set_raw_vocab takes no merges. Callers write plain
    // text, and pieces and merges are both respelled here so that they match each other.
    Strings pieces, merge_lines;
    for (const auto & p : plain_pieces) pieces.push_back(bl(p));
    // The separator cannot be confused with the halves: the byte-level alphabet spells a space as
    // another character, so the only real space in the line is this one.
    for (const auto & [l, r] : merges) merge_lines.push_back(bl(l) + " " + bl(r));
    test::GgufWriter w;
    w.str("tokenizer.ggml.model", "gpt2").str("tokenizer.ggml.pre", pre).strs("tokenizer.ggml.tokens", pieces);
    // With no merges the key is left out altogether, which is what the "no merges" case relies on.
    if (!merge_lines.empty()) w.strs("tokenizer.ggml.merges", merge_lines);
    Tokenizer tok;
    if (load(&tok, w) != SORNAK_STATUS_OK) throw std::runtime_error("fixture vocabulary did not load");
    return tok;
}

// Merges apply by rank, the position in the merge list. With ("b","c") first, "abc" becomes a+bc
// and then "abc", id 6; with ("a","b") first it becomes ab+c, ids 4 and 2. Between equal ranks the
// leftmost pair goes first, so "aaa" is aa+a, ids 8 and 0.
TEST(TokenizerEncodeTest, ByteLevelCases) {
    struct Case {
        const char * what;
        Strings pieces;
        std::vector<std::pair<std::string, std::string>> merges;
        std::string text;
        sornak_status status;
        Ids ids;
        Strings log;
    };
    // Ids run from 0 for "a" to 8 for "aa"; " a" is 7.
    const Strings abc = {"a", "b", "c", " ", "ab", "bc", "abc", " a", "aa"};
    const std::vector<Case> cases = {
        {"merges in rank order", abc, {{"b", "c"}, {"a", "bc"}, {"a", "b"}}, "abc", SORNAK_STATUS_OK, {6}, {}},
        {"lower rank wins", abc, {{"a", "b"}, {"b", "c"}}, "abc", SORNAK_STATUS_OK, {4, 2}, {}},
        {"equal ranks pop leftmost", abc, {{"a", "a"}}, "aaa", SORNAK_STATUS_OK, {8, 0}, {}},
        {"space leads the word", abc, {{" ", "a"}}, "a a", SORNAK_STATUS_OK, {0, 7}, {}},
        {"merged piece missing falls back to characters", {"a", "b"}, {{"a", "b"}}, "ab", SORNAK_STATUS_OK, {0, 1}, {}},
        {"multi-byte character merged from its bytes",
         {"\xC3", "\xA9", "é", "x"},
         {{"\xC3", "\xA9"}},
         "xé",
         SORNAK_STATUS_OK,
         {3, 2},
         {}},
        {"character missing from the vocabulary",
         {"a", "b"},
         {{"a", "b"}},
         "abz",
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         {},
         {"3 tokenizer.encode: byte-fallback piece not in vocab (\"z\")"}},
        {"no merges",
         {"a"},
         {},
         "a",
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         {},
         {"3 tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable"}},
        {"empty text", abc, {{"a", "b"}}, "", SORNAK_STATUS_OK, {}, {}},
    };
    for (const auto & c : cases) {
        const Tokenizer tok = byte_level(c.pieces, c.merges);
        LogCapture log;
        // The stale 99 must vanish on success, even for empty text, where the expected list is
        // empty.
        Ids out = {99};
        EXPECT_EQ(tok.encode(c.text, &out), c.status) << c.what;
        // On failure the contents of out are left unchecked; only the status and the message
        // count.
        if (c.status == SORNAK_STATUS_OK) {
            EXPECT_EQ(out, c.ids) << c.what;
        }
        EXPECT_EQ(log.lines, c.log) << c.what;
    }
}

TEST(TokenizerEncodeTest, ByteLevelPreTokenizerChoice) {
    // Digits merge only inside one word, so the pre-tokenizer decides what "1234" becomes.
    const Strings pieces = {"1", "2", "3", "4", "12", "123", "34", "1234"};
    // Rank order matters here too: ("12","3") stands before ("3","4"), so a whole "1234" grows 12,
    // 123, 1234 and ends as id 7. In threes it is "123" and "4", ids 5 and 3. One digit per word
    // leaves nothing to merge.
    const std::vector<std::pair<std::string, std::string>> merges = {{"1", "2"}, {"12", "3"}, {"3", "4"}, {"123", "4"}};
    struct Case {
        const char * pre;
        Ids ids;
        Strings log;
    };
    const std::vector<Case> cases = {
        {"gpt2", {7}, {}},
        {"granite", {5, 3}, {}},
        {"qwen2", {0, 1, 2, 3}, {}},
        {"", {0, 1, 2, 3}, {}},
        {"tekken", {0, 1, 2, 3}, {}},
        {"house-style",
         {0, 1, 2, 3},
         {"2 tokenizer.encode: unknown tokenizer.ggml.pre \"house-style\"; falling back to qwen2"}},
    };
    for (const auto & c : cases) {
        const Tokenizer tok = byte_level(pieces, merges, c.pre);
        LogCapture log;
        Ids out;
        EXPECT_EQ(tok.encode("1234", &out), SORNAK_STATUS_OK) << c.pre;
        EXPECT_EQ(out, c.ids) << c.pre;
        // An empty name gives the same ids as qwen2 without a message, while an unknown name gives
        // them with a warning. Either way the status is OK.
        EXPECT_EQ(log.lines, c.log) << c.pre;
    }
}

TEST(TokenizerEncodeTest, ByteLevelRoundTripsAnyText) {
    // Every byte is a piece; a few merges make multi-byte pieces.
    Strings pieces;
    // A single byte's id equals its value, which lets the expected ids below be written as 0xC3
    // and 0xA2. The longer pieces then start at 256 with "th".
    for (int b = 0; b < 256; ++b) pieces.push_back(std::string(1, static_cast<char>(b)));
    pieces.insert(pieces.end(), {"th", "the", " the", "é", "日"});
    // The three-byte "日" needs two merges, and the first yields a pair of bytes that is no piece
    // of its own. Only the finished character, id 260, is in the vocabulary.
    const Tokenizer tok = byte_level(
        pieces, {{"t", "h"}, {"th", "e"}, {" ", "the"}, {"\xC3", "\xA9"}, {"\xE6", "\x97"}, {"\xE6\x97", "\xA5"}},
        "qwen2");
    // Mixes tabs, a carriage return, doubled spaces, a contraction, digits and a trailing space,
    // since whitespace is where splitting could most easily lose something.
    const std::string text = "the théâtre\n\tthe 日本 'S 42\r\n  done ";
    Ids ids;
    ASSERT_EQ(tok.encode(text, &ids), SORNAK_STATUS_OK);
    EXPECT_EQ(tok.decode(ids.data(), static_cast<int32_t>(ids.size())), text);
    // "the", then " " (no " th" merge), "th", "é" merged from its bytes, "â" left as two bytes.
    EXPECT_EQ(Ids(ids.begin(), ids.begin() + 6), (Ids{257, 32, 256, 259, 0xC3, 0xA2}));
}

TEST(TokenizerEncodeTest, MalformedTextThrowsFromTheByteLevelAndRawPaths) {
    const Tokenizer tok = byte_level({"a"}, {{"a", "a"}});
    Ids out;
    // The first two bytes of a three-byte character. Malformed text is reported by an exception
    // and not by a status, so callers of encode must expect both.
    EXPECT_THROW(tok.encode("a\xE2\x82", &out), std::invalid_argument);
    Tokenizer raw;
    const int32_t special[4] = {-1, -1, -1, -1};
    ASSERT_EQ(raw.set_raw_vocab({"a"}, special), SORNAK_STATUS_OK);
    // 0xFF can begin no UTF-8 sequence, and the raw path throws for it too.
    EXPECT_THROW(raw.encode("\xFF", &out), std::invalid_argument);
}

// ---- raw encoding -----------------------------------------------------------------------------

TEST(TokenizerEncodeTest, RawCases) {
    // A raw vocabulary has no merge list: two neighbours merge when their joined text is a piece,
    // and the piece's id serves as its rank. "abc" becomes a+bc, ids 0 and 5, and goes on to 11
    // only if "abc" is a piece. In "ab c" the split gives "ab" and " c", and " c" is no piece, so
    // the space and "c" stay apart as 3 and 2.
    struct Case {
        const char * what;
        Strings pieces;
        std::string text;
        sornak_status status;
        Ids ids;
        Strings log;
    };
    // "ab" has the higher id, so "b"+"c" (id 5) merges first.
    const Strings pieces = {"a", "b", "c", " ", "x", "bc", "y", "z", "w", "v", "ab"};
    Strings with_abc = pieces;
    with_abc.push_back("abc");
    const std::vector<Case> cases = {
        {"lower id merges first", pieces, "abc", SORNAK_STATUS_OK, {0, 5}, {}},
        {"merged again when the whole is a piece", with_abc, "abc", SORNAK_STATUS_OK, {11}, {}},
        {"words split before merging", pieces, "ab c", SORNAK_STATUS_OK, {10, 3, 2}, {}},
        {"missing byte",
         pieces,
         "aq",
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         {},
         {"3 tokenizer.encode: byte 0x71 not in vocab"}},
        {"multi-byte character from its bytes", {"\xC3", "\xA9", "é"}, "é", SORNAK_STATUS_OK, {2}, {}},
        {"empty text", pieces, "", SORNAK_STATUS_OK, {}, {}},
    };
    for (const auto & c : cases) {
        Tokenizer tok;
        const int32_t special[4] = {-1, -1, -1, -1};
        ASSERT_EQ(tok.set_raw_vocab(Strings(c.pieces), special), SORNAK_STATUS_OK);
        LogCapture log;
        Ids out;
        EXPECT_EQ(tok.encode(c.text, &out), c.status) << c.what;
        if (c.status == SORNAK_STATUS_OK) {
            EXPECT_EQ(out, c.ids) << c.what;
        }
        EXPECT_EQ(log.lines, c.log) << c.what;
    }
}

TEST(TokenizerEncodeTest, RawVocabularyFromAFileNeedsTheGpt2PreTokenizer) {
    test::GgufWriter w;
    // No pre-tokenizer key is written, so load sets "qwen2", which the raw path refuses. A
    // vocabulary given to set_raw_vocab has an empty name instead and encodes without one.
    w.str("tokenizer.ggml.model", "char").strs("tokenizer.ggml.tokens", {"a", "b"});
    Tokenizer tok;
    ASSERT_EQ(load(&tok, w), SORNAK_STATUS_OK);
    // True although encode refuses "ab" below: the answer does not take the pre-tokenizer into
    // account.
    EXPECT_TRUE(tok.can_encode());
    LogCapture log;
    Ids out;
    EXPECT_EQ(tok.encode("", &out), SORNAK_STATUS_OK);  // before the pre-tokenizer check
    EXPECT_EQ(tok.encode("ab", &out), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(log.lines, Strings{"3 tokenizer.encode: pretokenizer \"qwen2\" not supported with raw-bytes vocab"});
    // The remaining keys stay in the writer, so the second load differs only in this one.
    w.str("tokenizer.ggml.pre", "gpt2");
    ASSERT_EQ(load(&tok, w), SORNAK_STATUS_OK);
    EXPECT_EQ(tok.encode("ab", &out), SORNAK_STATUS_OK);
    EXPECT_EQ(out, (Ids{0, 1}));
}

TEST(TokenizerEncodeTest, SentencepieceVocabularyRefusesEncode) {
    test::GgufWriter w;
    w.str("tokenizer.ggml.model", "bpe").strs("tokenizer.ggml.tokens", {"a"});
    Tokenizer tok;
    ASSERT_EQ(load(&tok, w), SORNAK_STATUS_OK);
    // The old id must be cleared even though nothing is encoded.
    Ids out = {1};
    EXPECT_EQ(tok.encode("a", &out), SORNAK_STATUS_NOT_IMPLEMENTED);
    EXPECT_TRUE(out.empty());
}

// ---- sentencepiece encoding -------------------------------------------------------------------

Tokenizer sentencepiece(const Strings & pieces, const Ids & types = {}, int32_t unk = -1, const char * model = "bpe") {
    test::GgufWriter w;
    w.str("tokenizer.ggml.model", model).strs("tokenizer.ggml.tokens", pieces);
    // Empty types and a negative unk leave their keys out, so a test can have a vocabulary without
    // types or without an unknown id.
    if (!types.empty()) w.i32s("tokenizer.ggml.token_type", types);
    if (unk >= 0) w.i32("tokenizer.ggml.unknown_token_id", unk);
    Tokenizer tok;
    if (load(&tok, w) != SORNAK_STATUS_OK) throw std::runtime_error("fixture vocabulary did not load");
    return tok;
}

// Text gets a leading "▁", and spaces become "▁" too. "a  b" is then "▁a▁▁b", ids 5, 2, 6;
// collapsing trims the ends and leaves single spaces, giving 5, 6. Compatibility characters are
// unfolded first, so an ellipsis is three full stops. A run of unknown characters gives a single
// unknown id, but a known piece between two runs would separate them.
TEST(TokenizerEncodeTest, SentencepieceCases) {
    // 0 <unk>, 1 a control piece, then ordinary pieces.
    const Strings pieces = {"<unk>", "▁ab", "▁", "a", "b", "▁a", "▁b", "ab", "A", ".", "ff", "!", "~", "▁ "};
    const Ids types = {2, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    const Tokenizer tok = sentencepiece(pieces, types, 0);
    struct Case {
        const char * what;
        std::string text;
        bool collapse;
        Ids ids;
    };
    const std::vector<Case> cases = {
        {"doubled space keeps its markers", "a  b", false, {5, 2, 6}},
        {"collapsed spaces", "  a  b ", true, {5, 6}},
        {"leading and trailing spaces without collapsing", " a ", false, {2, 5, 2}},
        {"control piece never produced", "ab", false, {5, 4}},
        {"two unknown characters give one unknown id", "a??", false, {5, 0}},
        {"unknown between known pieces", "a?b", false, {5, 0, 4}},
        {"tab, line feed and return are spaces", "a\tb\n", false, {5, 6, 2}},
        {"full-width letters", "\xEF\xBC\xA1\xEF\xBC\x81\xEF\xBD\x9E", false, {2, 8, 11, 12}},
        {"ellipsis", "\xE2\x80\xA6", false, {2, 9, 9, 9}},
        {"ligature", "\xEF\xAC\x80", false, {2, 10}},
        {"no-break and ideographic spaces", "a\xC2\xA0\xE3\x80\x80", false, {5, 2, 2}},
        {"malformed bytes become the unknown id", "a\xC3", false, {5, 0}},
        {"empty after collapsing", "   ", true, {}},
        {"empty", "", false, {}},
    };
    for (const auto & c : cases) {
        Ids out = {99};
        // The range 0 to -1 stands for the whole vocabulary.
        EXPECT_EQ(tok.encode_sentencepiece(c.text, &out, 0, -1, c.collapse), SORNAK_STATUS_OK) << c.what;
        EXPECT_EQ(out, c.ids) << c.what;
    }
}

TEST(TokenizerEncodeTest, SentencepieceMergesLowestIdFirst) {
    // "▁" + "x" would give id 4, but "x" + "y" (id 3) goes first; "▁xy" (id 5) then follows.
    const Tokenizer tok = sentencepiece({"<unk>", "x", "y", "xy", "▁x", "▁xy", "▁"});
    Ids out;
    ASSERT_EQ(tok.encode_sentencepiece("xy", &out, 0, -1, false), SORNAK_STATUS_OK);
    EXPECT_EQ(out, Ids{5});
    ASSERT_EQ(tok.encode_sentencepiece("xyy", &out, 0, -1, false), SORNAK_STATUS_OK);
    // The second "y" is left over: after "▁xy" is formed, no piece joins it to its neighbour.
    EXPECT_EQ(out, (Ids{5, 2}));
}

TEST(TokenizerEncodeTest, SentencepieceRanges) {
    // Two per-language halves, each with its own unknown piece.
    const Strings pieces = {"<unk>", "▁", "a", "▁a", "<unk>", "▁", "a", "▁a", "b"};
    // The halves repeat the same texts, so a lookup over the whole vocabulary could not tell them
    // apart: "▁a" is 3 in the first and 7 in the second. "b" exists only as id 8.
    const Tokenizer tok = sentencepiece(pieces, {}, 0);
    struct Case {
        int32_t lo, hi;
        Ids ids;
    };
    // The end is exclusive, so 5 to 8 leaves out "b". That range has no "<unk>" either, and the
    // result falls back to unk_id 0, an id outside the range.
    const std::vector<Case> cases = {
        {0, 4, {3, 0}},    // first half; "b" unknown
        {4, 9, {7, 8}},    // second half
        {4, -1, {7, 8}},   // negative end: the token count
        {4, 100, {7, 8}},  // end past the vocabulary
        {-5, 4, {3, 0}},   // negative start: 0
        {5, 8, {7, 0}},    // no "<unk>" in range: unk_id
    };
    for (const auto & c : cases) {
        Ids out;
        EXPECT_EQ(tok.encode_sentencepiece("ab", &out, c.lo, c.hi, false), SORNAK_STATUS_OK) << c.lo << ".." << c.hi;
        EXPECT_EQ(out, c.ids) << c.lo << ".." << c.hi;
    }
    // The range's "<unk>" wins over unk_id.
    const Tokenizer other = sentencepiece({"<s>", "▁", "a", "<unk>"}, {}, 0);
    Ids out;
    ASSERT_EQ(other.encode_sentencepiece("b", &out, 1, -1, false), SORNAK_STATUS_OK);
    EXPECT_EQ(out, (Ids{1, 3}));
}

TEST(TokenizerEncodeTest, SentencepieceFailures) {
    Ids out = {1};
    // Both the marker and "a" are known, yet the call fails: an unknown id must be available
    // before encoding, whether or not the text needs it.
    EXPECT_EQ(sentencepiece({"▁", "a"}).encode_sentencepiece("a", &out, 0, -1, false), SORNAK_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(out.empty());
    out = {1};
    // "unigram" loads as the same kind as "bpe" and is accepted here too.
    EXPECT_EQ(sentencepiece({"<unk>", "a"}, {}, 0, "unigram").encode_sentencepiece("a", &out, 0, -1, false),
              SORNAK_STATUS_OK);
    // The mirror of encode's refusal: a raw vocabulary is turned away by this method, and the
    // output is emptied again.
    EXPECT_EQ(sentencepiece({"<unk>", "a"}, {}, 0, "char").encode_sentencepiece("a", &out, 0, -1, false),
              SORNAK_STATUS_NOT_IMPLEMENTED);
    EXPECT_TRUE(out.empty());
}

// ---- decoding ---------------------------------------------------------------------------------

TEST(TokenizerDecodeTest, ByKind) {
    // Byte pieces are written "<0x", two hexadecimal digits and ">", in either letter case: E2, 82
    // and ac together spell the euro sign. "<0xG1>" and the unclosed "<0x41" look similar but fall
    // outside that form and must come out as written.
    const Tokenizer sp =
        sentencepiece({"▁Hello", "▁world", "<0xE2>", "<0x82>", "<0xac>", "<0xG1>", "</s>", "a▁b", "<0x41"},
                      {1, 1, 1, 1, 1, 1, 3, 1, 1});
    Tokenizer raw;
    const int32_t special[4] = {-1, -1, -1, -1};
    ASSERT_EQ(raw.set_raw_vocab({"he", "llo", " wo", "<|endoftext|>"}, special), SORNAK_STATUS_OK);
    // "é" is present both as two single bytes, ids 3 and 4, and as a whole, id 5. Decoding 3, 4, 5
    // must give it twice, so bytes have to be joined across tokens.
    const Tokenizer gpt = byte_level({"Hello", " world", "\n", "\xC3", "\xA9", "é"}, {{"\xC3", "\xA9"}});
    Tokenizer gpt_odd = gpt;
    // Appended straight to the token list as id 6, in plain text and without the byte-level
    // spelling that the helper would apply.
    gpt_odd.tokens.push_back("€x");  // characters outside the byte alphabet are kept

    struct Case {
        const char * what;
        const Tokenizer * tok;
        Ids ids;
        std::string text;
    };
    // The first id past the end, which must be skipped just as 1000 and -1 are while the valid id
    // between them is kept.
    const int32_t sp_count = static_cast<int32_t>(sp.tokens.size());
    const std::vector<Case> cases = {
        {"markers become spaces", &sp, {0, 1}, " Hello world"},
        {"byte pieces spell a character", &sp, {2, 3, 4}, "€"},
        {"non-hexadecimal byte piece is text", &sp, {5}, "<0xG1>"},
        {"five-byte piece is text", &sp, {8}, "<0x41"},
        {"marker inside a piece", &sp, {7}, "a b"},
        {"control piece decodes as text", &sp, {6}, "</s>"},
        {"out-of-range ids skipped", &sp, {-1, 0, sp_count, 1000}, " Hello"},
        {"raw pieces concatenated", &raw, {0, 1, 2, 3}, "hello wo<|endoftext|>"},
        {"byte-level back to bytes", &gpt, {0, 1, 2}, "Hello world\n"},
        {"byte-level multi-byte", &gpt, {3, 4, 5}, "éé"},
        {"outside the alphabet copied", &gpt_odd, {6, 1}, "€x world"},
    };
    for (const auto & c : cases)
        EXPECT_EQ(c.tok->decode(c.ids.data(), static_cast<int32_t>(c.ids.size())), c.text) << c.what;
    const int32_t one = 0;
    // A null pointer gives an empty string even with a positive count, so the ids are not read
    // before that check. Zero and negative counts give the same.
    EXPECT_EQ(sp.decode(nullptr, 3), "");
    EXPECT_EQ(sp.decode(&one, 0), "");
    EXPECT_EQ(sp.decode(&one, -1), "");
}

}  // namespace
}  // namespace sornak
