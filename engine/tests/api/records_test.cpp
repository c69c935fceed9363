// The public records: sizes, initialiser defaults, versioned reads and writes, status texts and
// extension-record checks.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/versioned_records.h"
#include "sornak.h"

namespace sornak {
namespace {

// One public record: its size, its minimum, its initialiser and its non-zero defaults.
struct RecordCase {
    // Label for the trace output; the tests loop over all records, so a failure has to name the
    // one it came from.
    const char * record;
    size_t size;
    // Smallest struct_size that is accepted; one byte less must give
    // SORNAK_STATUS_BAD_STRUCT_SIZE.
    uint64_t min_size;
    std::vector<std::pair<size_t, int32_t>> int32_defaults;  // (offset, value) besides struct_size
    // Takes raw memory, so a test can pass a poisoned byte buffer in place of a typed record.
    std::function<void(void *)> init;
    // Runs read_record on a freshly initialised record that claims the given struct_size, and
    // returns its status.
    std::function<sornak_status(uint64_t struct_size)> read_with_size;
};

// Record is deduced from the initialiser's parameter. The two lambdas hide that type again, which
// lets records of different types share one vector and one test loop.
template <typename Record>
RecordCase make_case(const char * record, size_t size, uint64_t min_size, void (*init)(Record *),
                     std::vector<std::pair<size_t, int32_t>> int32_defaults = {}) {
    return {record,
            size,
            min_size,
            std::move(int32_defaults),
            [init](void * p) { init(static_cast<Record *>(p)); },
            [init](uint64_t struct_size) {
                // Both records start from the defaults and differ in struct_size alone, so the
                // status can depend on nothing but the claimed size.
                Record caller, copy;
                init(&caller);
                init(&copy);
                caller.struct_size = struct_size;
                return read_record(caller, &copy);
            }};
}

// Sizes and minimums are written as plain numbers rather than sizeof, so a change of layout fails
// here instead of moving the expectation along with it. A minimum may end inside a record without
// any alignment: run_params stops at 68, directly after the int32 at offset 64 whose default is
// -1.
std::vector<RecordCase> record_cases() {
    return {
        make_case("model_load_params", 32, 24, &sornak_model_load_params_init),
        make_case("session_params", 24, 16, &sornak_session_params_init),
        make_case("run_params", 104, 68, &sornak_run_params_init, {{12, 1}, {64, -1}}),
        make_case("capabilities", 56, 31, &sornak_capabilities_init),
        make_case("segment", 56, 48, &sornak_segment_init),
        make_case("word", 48, 48, &sornak_word_init),
        make_case("token", 48, 48, &sornak_token_init),
        make_case("speaker_segment", 32, 32, &sornak_speaker_segment_init),
        make_case("timings", 24, 24, &sornak_timings_init),
    };
}

// Works on raw bytes rather than fields, so padding inside a record must come out as zero too.
TEST(RecordsTest, InitialisersWriteSizeAndDefaultsAndNothingElse) {
    for (const RecordCase & c : record_cases()) {
        SCOPED_TRACE(c.record);
        // Larger than the biggest record (104 bytes), which leaves at least 56 guard bytes behind
        // it. The alignment suits the 64-bit members.
        alignas(8) unsigned char buffer[160];
        // A non-zero fill, because a field the initialiser forgot would otherwise pass for a zero
        // default.
        std::memset(buffer, 0xAB, sizeof buffer);
        c.init(buffer);

        // Builds the expected image: zeros, the size in the first 8 bytes, then the 4-byte
        // defaults. For run_params that is 104 in bytes 0-7, 1 in bytes 12-15, -1 in bytes 64-67
        // and zero elsewhere.
        std::vector<unsigned char> expected(c.size, 0);
        const uint64_t size = c.size;
        std::memcpy(expected.data(), &size, sizeof size);
        for (const auto & [offset, value] : c.int32_defaults) std::memcpy(expected.data() + offset, &value, 4);
        EXPECT_EQ(std::vector<unsigned char>(buffer, buffer + c.size), expected);
        // ASSERT stops at the first overwritten guard byte rather than reporting each one.
        for (size_t i = c.size; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 0xAB) << "wrote past the record at " << i;

        c.init(nullptr);  // does nothing
    }
}

// Checks both sides of the limit for each record. For records whose minimum equals their full
// size, such as word with 48, the two accepted sizes are the same.
TEST(RecordsTest, RecordsShorterThanTheirMinimumAreRefused) {
    for (const RecordCase & c : record_cases()) {
        SCOPED_TRACE(c.record);
        EXPECT_EQ(c.read_with_size(0), SORNAK_STATUS_BAD_STRUCT_SIZE);
        EXPECT_EQ(c.read_with_size(c.min_size - 1), SORNAK_STATUS_BAD_STRUCT_SIZE);
        EXPECT_EQ(c.read_with_size(c.min_size), SORNAK_STATUS_OK);
        EXPECT_EQ(c.read_with_size(c.size), SORNAK_STATUS_OK);
    }
}

TEST(RecordsTest, ShortLoadParamsKeepDefaultsBeyondTheirSize) {
    // The caller's memory past its struct_size says "disable_mmap"; the engine must not read it.
    sornak_model_load_params caller;
    // With each byte set to 1, a flag read from this memory would come out true. The fields that
    // matter are set afterwards, since the fill also overwrites struct_size.
    std::memset(&caller, 0x01, sizeof caller);
    caller.struct_size = 24;
    caller.backend_request = SORNAK_BACKEND_CPU;

    sornak_model_load_params copy;
    // read_record leaves fields beyond the caller's size as they are, so the destination must hold
    // the defaults before the call.
    sornak_model_load_params_init(&copy);
    ASSERT_EQ(read_record(caller, &copy), SORNAK_STATUS_OK);
    EXPECT_EQ(copy.backend_request, uint32_t{SORNAK_BACKEND_CPU});
    EXPECT_FALSE(copy.disable_mmap);

    // One byte under the minimum of 24, so the same record is now refused.
    caller.struct_size = 23;
    EXPECT_EQ(read_record(caller, &copy), SORNAK_STATUS_BAD_STRUCT_SIZE);
}

// Sets fields on both sides of byte 68: those before it must arrive, those after it must keep
// their defaults.
TEST(RecordsTest, RunParamsOfTheMinimumSizeTakeTheLaterDefaults) {
    static const char * terms[] = {"x"};
    sornak_run_params caller;
    sornak_run_params_init(&caller);
    caller.task = SORNAK_TASK_TRANSLATE;
    caller.arch_int_option = 7;
    caller.vocabulary = terms;
    caller.n_vocabulary = 1;
    caller.prompt = "p";
    caller.transcript_prefix = "q";
    // Lowered last, because the initialiser has written the full size of 104.
    caller.struct_size = 68;

    sornak_run_params copy;
    sornak_run_params_init(&copy);
    ASSERT_EQ(read_record(caller, &copy), SORNAK_STATUS_OK);
    EXPECT_EQ(copy.task, SORNAK_TASK_TRANSLATE);
    // arch_int_option fills bytes 64-67, the last ones inside the record, so the caller's 7
    // replaces the default of -1.
    EXPECT_EQ(copy.arch_int_option, 7);
    EXPECT_EQ(copy.vocabulary, nullptr);
    EXPECT_EQ(copy.n_vocabulary, 0);
    EXPECT_EQ(copy.prompt, nullptr);
    EXPECT_EQ(copy.transcript_prefix, nullptr);

    // 67 bytes would cut off the last byte of arch_int_option.
    caller.struct_size = 67;
    EXPECT_EQ(read_record(caller, &copy), SORNAK_STATUS_BAD_STRUCT_SIZE);
}

// Stands for a caller whose record has grown: the known part comes first, so struct_size is still
// found at offset 0.
TEST(RecordsTest, LargerRecordsAreReadUpToTheEnginesSize) {
    struct Bigger {
        sornak_session_params params;
        uint64_t future_field;
    } caller{};
    sornak_session_params_init(&caller.params);
    // Claims 32 bytes while the engine's record has 24. The extra 8 must neither cause a refusal
    // nor be copied, as the destination has no room for them.
    caller.params.struct_size = sizeof caller;
    caller.params.n_threads = 3;
    caller.future_field = ~0ull;
    sornak_session_params copy;
    sornak_session_params_init(&copy);
    ASSERT_EQ(read_record(caller.params, &copy), SORNAK_STATUS_OK);
    EXPECT_EQ(copy.n_threads, 3);
}

// The opposite direction to the reads above: the engine fills the caller's record and must stop at
// the size the caller gave.
TEST(RecordsTest, CapabilitiesAreWrittenOnlyUpToTheCallersSize) {
    sornak_capabilities value;
    sornak_capabilities_init(&value);
    value.sample_rate = 16000;
    // True flags are stored as 1, which differs from the 0xAB fill, so a flag written past the
    // limit would be noticed.
    value.lang_detect = value.translate = value.streaming = value.realtime = true;
    value.max_audio_ms = 1234;

    alignas(8) unsigned char buffer[sizeof(sornak_capabilities)];
    std::memset(buffer, 0xAB, sizeof buffer);
    const uint64_t caller_size = 31;
    std::memcpy(buffer, &caller_size, sizeof caller_size);
    // The buffer has room for the full 56-byte record although the caller claims 31; bytes 31-55
    // serve as guard.
    auto * caller = reinterpret_cast<sornak_capabilities *>(buffer);
    ASSERT_EQ(write_record(value, caller), SORNAK_STATUS_OK);
    // The caller's own size stays in place; the 56 held by the source record must not replace it.
    EXPECT_EQ(caller->struct_size, 31u);
    EXPECT_EQ(caller->sample_rate, 16000);
    EXPECT_TRUE(caller->streaming);
    for (size_t i = 31; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 0xAB) << "wrote past the caller's size at " << i;

    const uint64_t too_short = 30;
    std::memset(buffer, 0xAB, sizeof buffer);
    std::memcpy(buffer, &too_short, sizeof too_short);
    EXPECT_EQ(write_record(value, caller), SORNAK_STATUS_BAD_STRUCT_SIZE);
    // Starts at 8 because the test itself wrote the size into the first 8 bytes.
    for (size_t i = 8; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 0xAB) << "wrote into a refused record at " << i;
}

// Uses bare numbers instead of the enum names, which pins the numeric codes as well as the texts.
// The codes next to the known range, -1 and 22, and both int extremes must fall back to the
// unknown text.
TEST(StatusStringTest, EveryCodeHasItsText) {
    const std::vector<std::pair<int, const char *>> table = {
        {0, "ok"},
        {1, "invalid argument"},
        {2, "not implemented"},
        {3, "file not found"},
        {4, "gguf load error"},
        {5, "unsupported architecture"},
        {6, "unsupported variant"},
        {7, "out of memory"},
        {8, "backend error"},
        {9, "sample rate mismatch"},
        {10, "unsupported language"},
        {11, "unsupported task"},
        {12, "unsupported timestamp granularity"},
        {13, "aborted by callback"},
        {14, "caller-owned struct missing or has bad struct_size"},
        {15, "model does not support runtime PNC control (reserved; not currently returned)"},
        {16, "model does not support runtime ITN control (reserved; not currently returned)"},
        {17, "input audio too long for model context"},
        {18, "output truncated: decode hit the context/generation cap before end-of-stream"},
        {19, "output repetition: decode stopped when the output began repeating itself"},
        {20, "model does not serve the requested role"},
        {21, "input audio too short"},
        {-1, "unknown status"},
        {22, "unknown status"},
        {INT_MIN, "unknown status"},
        {INT_MAX, "unknown status"},
    };
    for (const auto & [code, text] : table) EXPECT_STREQ(sornak_status_string(code), text) << code;
}

// A record must first be at least as long as its 16-byte header, then carry the right tag, then
// reach the minimum the caller asks for. Size 16 with a foreign tag and minimum 24 fails the last
// two; the tag decides, giving INVALID_ARGUMENT.
TEST(ExtCheckTest, SizeThenTagThenMinimum) {
    constexpr uint32_t kTag = SORNAK_EXT_TAG_PKST;
    struct Case {
        uint64_t struct_size;
        uint32_t tag;
        uint64_t min_size;
        sornak_status expected;
    };
    const std::vector<Case> cases = {
        {15, kTag, 24, SORNAK_STATUS_BAD_STRUCT_SIZE},
        {0, kTag, 0, SORNAK_STATUS_BAD_STRUCT_SIZE},
        {16, SORNAK_EXT_TAG_PKBS, 24, SORNAK_STATUS_INVALID_ARGUMENT},  // wrong tag wins over too short
        {16, 0, 16, SORNAK_STATUS_INVALID_ARGUMENT},
        {16, kTag, 24, SORNAK_STATUS_BAD_STRUCT_SIZE},
        {23, kTag, 24, SORNAK_STATUS_BAD_STRUCT_SIZE},
        {24, kTag, 24, SORNAK_STATUS_OK},
        {16, kTag, 0, SORNAK_STATUS_OK},
        {4096, kTag, 24, SORNAK_STATUS_OK},
    };
    for (const Case & c : cases) {
        // A bare header is enough even for the case that claims 4096 bytes: the check needs just
        // the size and the tag.
        sornak_ext_header header{c.struct_size, c.tag};
        EXPECT_EQ(sornak_ext_check(&header, kTag, c.min_size), c.expected)
            << "size " << c.struct_size << " tag " << c.tag << " min " << c.min_size;
    }
    // Extensions are optional, so a null one passes whatever tag and minimum are asked for.
    EXPECT_EQ(sornak_ext_check(nullptr, kTag, 24), SORNAK_STATUS_OK);
}

// Compares memory rather than the integer value, so a tag reads as its name in a raw dump. The 4
// bytes carry no terminator, hence memcmp instead of a string comparison.
TEST(ExtCheckTest, TagsAreTheirNamesBytesInMemory) {
    const std::vector<std::pair<uint32_t, const char *>> tags = {
        {SORNAK_EXT_TAG_WHRN, "WHRN"}, {SORNAK_EXT_TAG_PKST, "PKST"}, {SORNAK_EXT_TAG_PKBS, "PKBS"},
        {SORNAK_EXT_TAG_VRST, "VRST"}, {SORNAK_EXT_TAG_MSST, "MSST"}, {SORNAK_EXT_TAG_SFDR, "SFDR"},
    };
    for (const auto & [tag, name] : tags) {
        sornak_ext_header header{16, tag};
        EXPECT_EQ(std::memcmp(&header.tag, name, 4), 0) << name;
    }
}

}  // namespace
}  // namespace sornak
