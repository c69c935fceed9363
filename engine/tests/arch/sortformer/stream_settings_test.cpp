// The diarizer's stream settings: the file's keys, the latency presets and the environment, which
// wins; overrides outside the range the forward can use are ignored.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "arch/sortformer/stream_settings.h"
#include "support/log_capture.h"

namespace sornak::test {
namespace {

using sortformer::StreamSettings;

// Each case sets its variables, resolves one fixed set of file values with a preset number, and
// compares the six lengths and whether a warning was logged. As the file values stay the same, a
// row shows which source decided each length. The cases share one process environment, so
// StreamEnv clears this list before and after each of them. A stream variable absent from the list
// would keep its value from case to case.
const char * const kVariables[] = {
    "SORNAK_SORTFORMER_STREAM_PRESET",
    "SORNAK_SORTFORMER_STREAM_CHUNK_LEN",
    "SORNAK_SORTFORMER_STREAM_FIFO_LEN",
    "SORNAK_SORTFORMER_STREAM_SPKCACHE_LEN",
    "SORNAK_SORTFORMER_STREAM_UPDATE_PERIOD",
    "SORNAK_SORTFORMER_STREAM_RC",
    "SORNAK_SORTFORMER_STREAM_LC",
};

// Sets the given variables for its lifetime, every other stream variable unset.
class StreamEnv {
  public:
    // Clearing first keeps variables inherited from the shell out of the case. The names given
    // should be among kVariables, since the destructor unsets only those.
    explicit StreamEnv(const std::map<std::string, std::string> & values) {
        clear();
        for (const auto & [name, value] : values) setenv(name.c_str(), value.c_str(), 1);
    }
    // Leaves the listed variables unset; values they had before the case are not restored.
    ~StreamEnv() { clear(); }

  private:
    static void clear() {
        for (const char * name : kVariables) unsetenv(name);
    }
};

// The order of the fields is the order of the expected numbers in the table: {188, 1, 1, 0, 100,
// 188} is chunk 188, left and right context 1, FIFO 0, cache 100 and period 188.
struct Lengths {
    int32_t chunk_len, lc, rc, fifo_len, spkcache_len, update_period;
};

// Filled by position from fields of one type, so a swapped pair would still compile.
Lengths lengths_of(const StreamSettings & s) {
    return {s.chunk_len, s.lc, s.rc, s.fifo_len, s.spkcache_len, s.update_period};
}

TEST(SortformerStreamSettings, FileThenPresetThenEnvironment) {
    sortformer::SortformerHparams file;
    file.stream_chunk_len = 0;  // 0: the default 188
    file.stream_fifo_len = 0;   // kept as stored
    file.stream_spkcache_len = 100;
    // A negative period is not kept: the rows that fall back to the file expect 188 in its place.
    file.stream_update_period = -3;
    struct Case {
        const char * what;
        uint32_t preset;
        std::map<std::string, std::string> env;
        Lengths want;
        bool warned;
    };
    // A preset replaces all the file's lengths, while a variable replaces only its own: chunk
    // length 50 over preset 2 leaves the other five at the preset's values. An unknown preset, by
    // number or by name, falls back to the file without a warning. 4294967297 is 2^32 + 1, which
    // cut to 32 bits would pass as a length of 1, so the range has to be judged before narrowing;
    // the twenty-digit period does not fit 64 bits either.
    const Case cases[] = {
        {"file", 0, {}, {188, 1, 1, 0, 100, 188}, false},
        {"very high latency", 1, {}, {340, 1, 40, 40, 188, 300}, false},
        {"low latency", 3, {}, {6, 1, 7, 188, 188, 144}, false},
        {"unknown preset number", 4, {}, {188, 1, 1, 0, 100, 188}, false},
        {"environment wins over the preset",
         2,
         {{"SORNAK_SORTFORMER_STREAM_CHUNK_LEN", "50"}},
         {50, 1, 1, 124, 188, 124},
         false},
        {"preset by name", 0, {{"SORNAK_SORTFORMER_STREAM_PRESET", "small"}}, {20, 1, 1, 10, 24, 20}, false},
        {"preset names are exact", 0, {{"SORNAK_SORTFORMER_STREAM_PRESET", "Small"}}, {188, 1, 1, 0, 100, 188}, false},
        {"leading digits count, none change nothing",
         0,
         {{"SORNAK_SORTFORMER_STREAM_LC", "3x"}, {"SORNAK_SORTFORMER_STREAM_RC", "abc"}},
         {188, 3, 1, 0, 100, 188},
         false},
        {"every override",
         0,
         {{"SORNAK_SORTFORMER_STREAM_CHUNK_LEN", " 12"},
          {"SORNAK_SORTFORMER_STREAM_FIFO_LEN", "0"},
          {"SORNAK_SORTFORMER_STREAM_SPKCACHE_LEN", "+30"},
          {"SORNAK_SORTFORMER_STREAM_UPDATE_PERIOD", "7"},
          {"SORNAK_SORTFORMER_STREAM_RC", "2"},
          {"SORNAK_SORTFORMER_STREAM_LC", "0"}},
         {12, 0, 2, 0, 30, 7},
         false},
        // Out of range: a chunk of no frames, a negative context, lengths no buffer can hold.
        {"zero chunk ignored", 0, {{"SORNAK_SORTFORMER_STREAM_CHUNK_LEN", "0"}}, {188, 1, 1, 0, 100, 188}, true},
        {"negative context ignored", 0, {{"SORNAK_SORTFORMER_STREAM_LC", "-4"}}, {188, 1, 1, 0, 100, 188}, true},
        {"huge cache ignored",
         0,
         {{"SORNAK_SORTFORMER_STREAM_SPKCACHE_LEN", "4294967297"}},
         {188, 1, 1, 0, 100, 188},
         true},
        {"huge period ignored",
         1,
         {{"SORNAK_SORTFORMER_STREAM_UPDATE_PERIOD", "99999999999999999999"}},
         {340, 1, 40, 40, 188, 300},
         true},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        // Must exist before the settings are resolved, and lasts until the end of this row.
        const StreamEnv env(c.env);
        LogCapture log;
        const StreamSettings s = sortformer::stream_settings(file, c.preset);
        const Lengths got = lengths_of(s);
        EXPECT_EQ(got.chunk_len, c.want.chunk_len);
        EXPECT_EQ(got.lc, c.want.lc);
        EXPECT_EQ(got.rc, c.want.rc);
        EXPECT_EQ(got.fifo_len, c.want.fifo_len);
        EXPECT_EQ(got.spkcache_len, c.want.spkcache_len);
        EXPECT_EQ(got.update_period, c.want.update_period);
        EXPECT_EQ(log.contains("ignored (outside"), c.warned);
        // No row turns on the first-chunk mode, whose three frame counts stay at zero.
        EXPECT_EQ(s.first_chunk_frames + s.lookback_frames + s.drop_frames, 0);
        EXPECT_EQ(s.sentinel_index, 99999);
    }
}

}  // namespace
}  // namespace sornak::test
