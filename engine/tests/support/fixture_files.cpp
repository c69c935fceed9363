/*
 * Keeps one table of named recipes, each of which fills a GgufWriter with a small synthetic model.
 * The fixtures are set up when the table is built, or when a recipe runs, but no model data is
 * written until a caller invokes `fill` with its own writer. The table is built once and shared by
 * every caller, while each run of a recipe starts from the same settings, so runs do not affect
 * each other.
 */
#include "support/fixture_files.h"

#include "arch/parakeet/stream_fixture.h"
#include "support/canary_fixture.h"
#include "support/canary_qwen_fixture.h"
#include "support/cohere_fixture.h"
#include "support/ecapa_fixture.h"
#include "support/funasr_nano_fixture.h"
#include "support/gigaam_fixture.h"
#include "support/granite5_ctc_fixture.h"
#include "support/granite_fixture.h"
#include "support/granite_nar_fixture.h"
#include "support/medasr_fixture.h"
#include "support/moonshine_fixture.h"
#include "support/moonshine_streaming_fixture.h"
#include "support/moss_fixture.h"
#include "support/parakeet_fixture.h"
#include "support/qwen3_asr_fixture.h"
#include "support/sensevoice_fixture.h"
#include "support/silero_fixture.h"
#include "support/voxtral_fixture.h"
#include "support/voxtral_realtime_fixture.h"
#include "support/whisper_fixture.h"

namespace sornak::test {
namespace {

// The closure holds its own copy of the fixture, so the temporaries passed in below may go away.
// The copy is constant inside the lambda, which needs the fixture's `fill` to be const. Tensors
// are written unedited, since only the writer is passed.
template <class Fixture>
std::function<void(GgufWriter &)> filled(Fixture f) {
    return [f](GgufWriter & w) { f.fill(w); };
}

ParakeetFixture parakeet(ParakeetHead head) {
    ParakeetFixture f;
    f.head = head;
    return f;
}

// The optional heads of an offline model: language prompts, voice activity and the embedded
// diarizer, whose speaker labels a diarized run takes in one pass.
ParakeetFixture parakeet_heads() {
    ParakeetFixture f;
    f.num_prompts = 2;
    f.has_vad = true;
    f.embedded_diarizer = true;
    return f;
}

// A cache-aware model with its stream keys, alone or as a multi-talker model (speaker kernels
// with the background kernel and the embedded diarizer).
std::function<void(GgufWriter &)> parakeet_cache_aware(bool multitalker) {
    // The stream keys are added after the fixture's own and from the same `f`, so they describe
    // the model just written, with the multi-talker fields already set.
    return [multitalker](GgufWriter & w) {
        ParakeetFixture f = cache_aware_fixture();
        if (multitalker) {
            f.spk_kernel_layers = {0};
            f.add_bg_spk_kernel = true;
            f.embedded_diarizer = true;
        }
        f.fill(w);
        add_stream_keys(f, w);
    };
}

GigaamFixture gigaam(GigaamHeadKind head) {
    GigaamFixture f;
    f.head = head;
    return f;
}

// Each row gives the name, the recipe and the long_audio flag. Names have to be unique, since a
// lookup returns the first match. Of the parakeet and gigaam forms, only "parakeet-tdt" and
// "gigaam-rnnt" also run on long audio. "sortformer" has a lambda of its own because it is filled
// by another method of ParakeetFixture.
std::vector<FixtureFile> make_fixtures() {
    return {
        {"parakeet-tdt", filled(parakeet(ParakeetHead::kTdt)), true},
        {"parakeet-rnnt", filled(parakeet(ParakeetHead::kRnnt)), false},
        {"parakeet-ctc", filled(parakeet(ParakeetHead::kCtc)), false},
        {"parakeet-heads", filled(parakeet_heads()), false},
        {"parakeet-cache-aware", parakeet_cache_aware(false), false},
        {"parakeet-multitalker", parakeet_cache_aware(true), false},
        {"parakeet-buffered", filled(buffered_fixture()), false},
        {"sortformer", [](GgufWriter & w) { ParakeetFixture{}.fill_sortformer(w); }, true},
        {"canary", filled(CanaryFixture{}), true},
        {"canary_qwen", filled(CanaryQwenFixture{}), true},
        {"cohere", filled(CohereFixture{}), true},
        {"whisper", filled(WhisperFixture{}), true},
        {"moonshine", filled(MoonshineFixture{}), true},
        {"moonshine_streaming", filled(MoonshineStreamingFixture{}), true},
        {"qwen3_asr", filled(Qwen3AsrFixture{}), true},
        {"voxtral", filled(VoxtralFixture{}), true},
        {"voxtral_realtime", filled(VoxtralRealtimeFixture{}), true},
        {"moss", filled(MossFixture{}), true},
        {"funasr_nano", filled(FunAsrNanoFixture{}), true},
        {"granite", filled(GraniteFixture{}), true},
        {"granite_nar", filled(GraniteNarFixture{}), true},
        {"sensevoice", filled(SenseVoiceFixture{}), true},
        {"gigaam-rnnt", filled(gigaam(GigaamHeadKind::kRnnt)), true},
        {"gigaam-ctc", filled(gigaam(GigaamHeadKind::kCtc)), false},
        {"granite5_ctc", filled(Granite5CtcFixture{}), true},
        {"medasr", filled(MedAsrFixture{}), true},
        {"silero_vad", filled(SileroFixture{}), false},
        {"ecapa_tdnn", filled(EcapaFixture{}), true},
    };
}

}  // namespace

const std::vector<FixtureFile> & fixture_files() {
    // Built on the first call, which C++ makes safe between threads. The vector is constant and
    // lives until the program ends, so pointers from find_fixture_file() stay valid.
    static const std::vector<FixtureFile> fixtures = make_fixtures();
    return fixtures;
}

const FixtureFile * find_fixture_file(const std::string & name) {
    for (const FixtureFile & f : fixture_files())
        if (f.name == name) return &f;
    return nullptr;
}

}  // namespace sornak::test
