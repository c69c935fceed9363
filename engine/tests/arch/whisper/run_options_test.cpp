// The whisper run options: the public records' bytes, the descriptor's extension hooks, the
// checks before a run, and the prompting texts turned into decoder tokens.
#include "arch/whisper/run_options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "arch/whisper/model.h"
#include "arch/whisper/session.h"
#include "support/log_capture.h"

namespace sornak::whisper {
namespace {

// Printable ASCII one piece a character (ids 0..94), the special pieces from the end of text on,
// and one ordinary piece past them ("zz", id 99) that plain text can reach.
constexpr int32_t kEot = 95, kStartOfPrev = 97;

// A piece's id is its position in the list, so character c gets c - 0x20 ('a' is 0x61 - 0x20 = 65)
// and the five named pieces get 95 to 99. Inserting or reordering pieces would break kEot,
// kStartOfPrev and the id 99 that the messages below quote.
std::unique_ptr<WhisperModel> make_model(int32_t n_text_ctx = 448) {
    auto model = std::make_unique<WhisperModel>();
    std::vector<std::string> pieces;
    for (int c = 0x20; c < 0x7f; ++c) pieces.emplace_back(1, static_cast<char>(c));
    for (const char * s : {"<|endoftext|>", "<|startoftranscript|>", "<|startofprev|>", "<|notimestamps|>", "zz"})
        pieces.emplace_back(s);
    // The third slot carries the end of text id; the other three are passed as -1.
    const int32_t special[4] = {-1, -1, kEot, -1};
    EXPECT_EQ(model->vocab.set_raw_vocab(std::move(pieces), special), SORNAK_STATUS_OK);
    model->hparams.decoder_max_target_positions = n_text_ctx;
    return model;
}

// Builds the expected ids without the encoder under test, by the same c - 0x20 rule that
// make_model sets up. It holds for printable ASCII alone: "cd" gives 67, 68, while a tab or
// newline would give a negative id.
std::vector<int32_t> chars(const std::string & text) {
    std::vector<int32_t> ids;
    for (char c : text) ids.push_back(c - 0x20);
    return ids;
}

// Copies the value's bytes, so the offset needs no alignment. The caller names T because it fixes
// the width: put<uint64_t> with 80 writes eight bytes where a plain int literal would usually
// write four. There is no bounds check, so offset + sizeof(T) must fit in the vector.
template <typename T>
void put(std::vector<uint8_t> & bytes, size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

TEST(WhisperRunOptions, InitialisersWriteEveryByte) {
    // Offsets that get no put below must come out as zero: 12 to 47, 52 to 55 and 72 to 75. A
    // field moved, added or given another default fails the comparison even if its size stays the
    // same.
    std::vector<uint8_t> expected(80, 0);
    put<uint64_t>(expected, 0, 80);
    std::memcpy(expected.data() + 8, "WHRN", 4);
    put<int32_t>(expected, 48, 223);
    put<float>(expected, 56, 0.2f);
    put<float>(expected, 60, 2.4f);
    put<float>(expected, 64, -1.0f);
    put<float>(expected, 68, 0.6f);
    put<float>(expected, 76, 1.0f);
    sornak_whisper_run_ext ext;
    // The record starts full of a non-zero pattern, so a byte the initialiser skips, padding
    // included, stays 0xA5 and shows up in the comparison. Starting from zeros would hide it.
    std::memset(&ext, 0xA5, sizeof ext);
    sornak_whisper_run_ext_init(&ext);
    std::vector<uint8_t> got(80);
    std::memcpy(got.data(), &ext, 80);
    EXPECT_EQ(got, expected);

    sornak_whisper_chunk_trace trace;
    std::memset(&trace, 0x5A, sizeof trace);
    sornak_whisper_chunk_trace_init(&trace);
    std::vector<uint8_t> trace_expected(48, 0);
    put<uint64_t>(trace_expected, 0, 48);
    std::vector<uint8_t> trace_got(48);
    std::memcpy(trace_got.data(), &trace, 48);
    EXPECT_EQ(trace_got, trace_expected);

    // Null must be accepted; getting past these two calls is the whole check.
    sornak_whisper_run_ext_init(nullptr);
    sornak_whisper_chunk_trace_init(nullptr);
}

// Freshly initialised parameters and a null pointer must both give the default record. Comparing
// with memcmp is sound because the initialiser writes the padding too.
TEST(WhisperRunOptions, RunOptionsAreTheCallersRecordOrTheDefaults) {
    sornak_whisper_run_ext defaults;
    sornak_whisper_run_ext_init(&defaults);
    sornak_run_params params;
    sornak_run_params_init(&params);
    sornak_whisper_run_ext got = run_options(&params);
    EXPECT_EQ(std::memcmp(&got, &defaults, sizeof got), 0);
    got = run_options(nullptr);
    EXPECT_EQ(std::memcmp(&got, &defaults, sizeof got), 0);

    // Copying the defaults first gives the caller's record its size and tag, so that only the two
    // changed fields differ.
    sornak_whisper_run_ext mine = defaults;
    mine.temperature = 0.4f;
    mine.seed = 9;
    params.ext = &mine;
    got = run_options(&params);
    EXPECT_EQ(got.temperature, 0.4f);
    EXPECT_EQ(got.seed, 9u);
}

// Kind and tag must both match: the refusals pair the right tag with two wrong kinds, then the
// right kind with another tag. The null first argument shows that these answers need no model.
TEST(WhisperRunOptions, ExtSupportedOnlyTheRunRecord) {
    EXPECT_TRUE(ext_supported(nullptr, SORNAK_EXT_KIND_RUN, SORNAK_EXT_TAG_WHRN));
    EXPECT_FALSE(ext_supported(nullptr, SORNAK_EXT_KIND_STREAM, SORNAK_EXT_TAG_WHRN));
    EXPECT_FALSE(ext_supported(nullptr, SORNAK_EXT_KIND_DIARIZE, SORNAK_EXT_TAG_WHRN));
    EXPECT_FALSE(ext_supported(nullptr, SORNAK_EXT_KIND_RUN, SORNAK_EXT_TAG_PKST));
}

TEST(WhisperRunOptions, ValidateRunStatusesAndMessages) {
    const auto model = make_model();
    WhisperSession session;
    // The session holds a plain pointer. The model is declared first, so it is destroyed last and
    // outlives the session.
    session.model = model.get();

    // A longer record of a later version: 88 bytes of which the run reads 80.
    struct Longer {
        sornak_whisper_run_ext ext;
        uint64_t more;
    } longer{};
    sornak_whisper_run_ext_init(&longer.ext);
    // Set after the initialiser, which would otherwise write 80 over it.
    longer.ext.struct_size = sizeof longer;

    // Encoding a prefix puts one space in front, which costs a token here. So 222 letters make 223
    // tokens, the last length accepted, and 223 letters make 224, one too many. The limit equals
    // 448 / 2 - 1 for the model's default context.
    const std::string prefix_223(222, 'a'), prefix_224(223, 'a');
    const int32_t one_token = 5;
    const char * terms[] = {"term"};

    // A row names just the fields that differ from a valid default run. Designated initialisers
    // must follow the order of declaration, so moving a field here means reordering the rows. A
    // null message leaves the log text unchecked.
    struct Case {
        const char * what;
        uint64_t struct_size = 80;
        uint32_t tag = SORNAK_EXT_TAG_WHRN;
        bool with_ext = true;
        const char * prefix = nullptr;
        int timestamps = SORNAK_TIMESTAMPS_AUTO;
        bool vocabulary = false;
        const char * prompt = nullptr;
        const int32_t * prompt_tokens = nullptr;
        uint64_t n_prompt_tokens = 0;
        const char * initial_prompt = nullptr;
        sornak_status status = SORNAK_STATUS_OK;
        const char * message = nullptr;
    };
    // Some rows pin the edge of a rule. A blank prefix passes with AUTO yet is refused with
    // segment timestamps, so that check looks at whether a prefix was given, not at its tokens. A
    // token pointer with a count of 0 counts as no extension prompt and may go with a vocabulary.
    const std::vector<Case> cases = {
        {.what = "the defaults"},
        {.what = "no extension", .with_ext = false},
        {.what = "struct_size 79", .struct_size = 79, .status = SORNAK_STATUS_BAD_STRUCT_SIZE},
        {.what = "struct_size 8", .struct_size = 8, .status = SORNAK_STATUS_BAD_STRUCT_SIZE},
        {.what = "tag off by one byte",
         .tag = SORNAK_EXT_TAG('W', 'H', 'R', 'M'),
         .status = SORNAK_STATUS_INVALID_ARGUMENT},
        {.what = "prefix with segment timestamps",
         .prefix = "ab",
         .timestamps = SORNAK_TIMESTAMPS_SEGMENT,
         .status = SORNAK_STATUS_INVALID_ARGUMENT,
         .message = "3 whisper run: a transcript prefix does not compose with segment timestamps; use NONE or AUTO"},
        {.what = "blank prefix with segment timestamps",
         .prefix = "   ",
         .timestamps = SORNAK_TIMESTAMPS_SEGMENT,
         .status = SORNAK_STATUS_INVALID_ARGUMENT},
        {.what = "blank prefix with AUTO", .prefix = "   "},
        {.what = "prefix of 223 tokens", .prefix = prefix_223.c_str(), .timestamps = SORNAK_TIMESTAMPS_NONE},
        {.what = "prefix of 224 tokens",
         .prefix = prefix_224.c_str(),
         .status = SORNAK_STATUS_INVALID_ARGUMENT,
         .message = "3 whisper run: transcript prefix is 224 tokens; the limit is 223"},
        {.what = "prefix with a control token",
         .prefix = "a<|endoftext|>",
         .status = SORNAK_STATUS_INVALID_ARGUMENT,
         .message = "control token"},
        {.what = "prefix reaching a special id",
         .prefix = "zz",
         .status = SORNAK_STATUS_INVALID_ARGUMENT,
         .message = "3 whisper run: prefix encodes to special token id 99"},
        {.what = "vocabulary with extension prompt tokens",
         .vocabulary = true,
         .prompt_tokens = &one_token,
         .n_prompt_tokens = 1,
         .status = SORNAK_STATUS_INVALID_ARGUMENT,
         .message = "3 whisper run: generic vocabulary/prompt cannot be combined with the whisper extension's "
                    "initial_prompt/prompt_tokens"},
        {.what = "prompt with an initial prompt",
         .prompt = "p",
         .initial_prompt = "q",
         .status = SORNAK_STATUS_INVALID_ARGUMENT},
        {.what = "vocabulary with an empty extension prompt",
         .vocabulary = true,
         .prompt_tokens = &one_token,
         .initial_prompt = ""},
        {.what = "extension prompt alone", .prompt_tokens = &one_token, .n_prompt_tokens = 1},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        sornak_whisper_run_ext ext;
        sornak_whisper_run_ext_init(&ext);
        // The overrides come after the initialiser, since it rewrites the whole record.
        ext.struct_size = c.struct_size;
        ext.tag = c.tag;
        ext.prompt_tokens = c.prompt_tokens;
        ext.n_prompt_tokens = c.n_prompt_tokens;
        ext.initial_prompt = c.initial_prompt;
        sornak_run_params params;
        sornak_run_params_init(&params);
        params.ext = c.with_ext ? &ext : nullptr;
        params.transcript_prefix = c.prefix;
        params.timestamps = c.timestamps;
        params.prompt = c.prompt;
        if (c.vocabulary) {
            params.vocabulary = terms;
            params.n_vocabulary = 1;
        }
        // A new capture for each row, made before the call, keeps one row's messages from
        // satisfying the next row's check.
        test::LogCapture log;
        EXPECT_EQ(validate_run(&session, &params), c.status);
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << (log.lines.empty() ? "" : log.lines[0]);
        }
        // An accepted run must also be a quiet one.
        if (c.status == SORNAK_STATUS_OK) {
            EXPECT_TRUE(log.lines.empty());
        }
    }

    sornak_run_params params;
    sornak_run_params_init(&params);
    // A size above 80 is accepted while 79 is refused: the size is a minimum, which lets callers
    // built with a longer record keep working.
    params.ext = &longer;
    EXPECT_EQ(validate_run(&session, &params), SORNAK_STATUS_OK);
    EXPECT_EQ(validate_run(&session, nullptr), SORNAK_STATUS_OK);
}

TEST(WhisperRunOptions, PrefixTokens) {
    const auto model = make_model();
    // Starts non-empty, so the first check proves that a null prefix clears the output and does
    // not just leave it alone.
    std::vector<int32_t> ids = {1};
    EXPECT_EQ(encode_prefix(*model, nullptr, &ids), SORNAK_STATUS_OK);
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(encode_prefix(*model, " \t\n", &ids), SORNAK_STATUS_OK);
    EXPECT_TRUE(ids.empty());
    // The outer whitespace goes, one leading space is put back and the inner space stays, giving
    // nine ids that begin 0, 72, 73.
    EXPECT_EQ(encode_prefix(*model, "  hi there ", &ids), SORNAK_STATUS_OK);
    EXPECT_EQ(ids, chars(" hi there"));
}

TEST(WhisperRunOptions, GlossaryPrompt) {
    const auto model = make_model();
    // Four entries are passed, yet the expected text lists two terms: the null one must be skipped
    // without leaving a stray separator.
    const char * terms[] = {"ab", nullptr, "", "cd"};
    sornak_run_params params;
    sornak_run_params_init(&params);
    params.vocabulary = terms;
    params.n_vocabulary = 4;
    params.prompt = "  hi\n";
    std::vector<int32_t> ids;
    ASSERT_EQ(build_glossary_prompt(*model, &params, 100, kEot, &ids), SORNAK_STATUS_OK);
    EXPECT_EQ(ids, chars(" Glossary: ab, cd hi"));

    // The context gives way first, keeping its last tokens.
    ASSERT_EQ(build_glossary_prompt(*model, &params, 18, kEot, &ids), SORNAK_STATUS_OK);
    EXPECT_EQ(ids, chars(" Glossary: ab, cdi"));

    // With neither terms nor context the call succeeds and empties the ids left by the call
    // before.
    params.vocabulary = nullptr;
    params.n_vocabulary = 0;
    params.prompt = nullptr;
    ASSERT_EQ(build_glossary_prompt(*model, &params, 100, kEot, &ids), SORNAK_STATUS_OK);
    EXPECT_TRUE(ids.empty());

    // Ordinary text can still encode to an id past the end of text, here 99 against kEot at 95, so
    // the encoded ids are checked as well as the spelling.
    const char * special[] = {"zz"};
    params.vocabulary = special;
    params.n_vocabulary = 1;
    test::LogCapture log;
    EXPECT_EQ(build_glossary_prompt(*model, &params, 100, kEot, &ids), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("3 whisper run: prompting text encodes to special token id 99"));
    EXPECT_TRUE(ids.empty());

    // A control token spelled out in a term is refused with a message of its own. The count of 1
    // set above still applies.
    const char * control[] = {"<|startofprev|>"};
    params.vocabulary = control;
    EXPECT_EQ(build_glossary_prompt(*model, &params, 100, kEot, &ids), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("control token"));
}

TEST(WhisperRunOptions, SpecialIds) {
    auto model = make_model();
    EXPECT_EQ(end_of_text(*model), kEot);
    EXPECT_EQ(start_of_prev(*model), kStartOfPrev);
    // An id set in the hyperparameters wins over the 97 found without one.
    model->hparams.prev_sot_token_id = 3;
    EXPECT_EQ(start_of_prev(*model), 3);
    // With no end of text id in the vocabulary, the fixed default takes over.
    model->vocab.eos_id = -1;
    EXPECT_EQ(end_of_text(*model), kDefaultEndOfText);
}

}  // namespace
}  // namespace sornak::whisper
