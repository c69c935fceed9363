// Writes the model fuzzer's seeds into the folder given: the tests' tiny model of every
// architecture, in each file format the loader takes.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/canary_fixture.h"
#include "support/canary_qwen_fixture.h"
#include "support/cohere_fixture.h"
#include "support/ecapa_fixture.h"
#include "support/gguf_writer.h"
#include "support/gigaam_fixture.h"
#include "support/medasr_fixture.h"
#include "support/moonshine_fixture.h"
#include "support/moonshine_streaming_fixture.h"
#include "support/parakeet_fixture.h"
#include "support/qwen3_asr_fixture.h"
#include "support/silero_fixture.h"
#include "support/whisper_bin_writer.h"
#include "support/whisper_fixture.h"

namespace {

using namespace sornak::test;

template <class Fixture>
std::function<void(const std::string &)> written(Fixture f) {
    return [f](const std::string & path) { f.write(path); };
}

template <class Fixture>
std::function<void(const std::string &)> filled(Fixture f) {
    return [f](const std::string & path) {
        GgufWriter w;
        f.fill(w);
        w.write(path);
    };
}

ParakeetFixture parakeet(ParakeetHead head) {
    ParakeetFixture f;
    f.head = head;
    return f;
}

GigaamFixture gigaam_ctc() {
    GigaamFixture f;
    f.head = GigaamHeadKind::kCtc;
    return f;
}

}  // namespace

int main(int argc, char ** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    const std::vector<std::pair<std::string, std::function<void(const std::string &)>>> seeds = {
        {"parakeet-tdt.gguf", written(parakeet(ParakeetHead::kTdt))},
        {"parakeet-rnnt.gguf", written(parakeet(ParakeetHead::kRnnt))},
        {"parakeet-ctc.gguf", written(parakeet(ParakeetHead::kCtc))},
        {"canary.gguf", written(CanaryFixture{})},
        {"canary-qwen.gguf", written(CanaryQwenFixture{})},
        {"cohere.gguf", written(CohereFixture{})},
        {"ecapa.gguf", written(EcapaFixture{})},
        {"gigaam-rnnt.gguf", written(GigaamFixture{})},
        {"gigaam-ctc.gguf", written(gigaam_ctc())},
        {"medasr.gguf", written(MedAsrFixture{})},
        {"moonshine.gguf", written(MoonshineFixture{})},
        {"moonshine-streaming.gguf", written(MoonshineStreamingFixture{})},
        {"qwen3-asr.gguf", written(Qwen3AsrFixture{})},
        {"whisper.gguf", filled(WhisperFixture{})},
        {"silero.gguf", [](const std::string & path) { SileroFixture{}.write_gguf(path); }},
        {"silero.bin", [](const std::string & path) { SileroBin::from(SileroFixture{}).write(path); }},
        {"whisper.bin", [](const std::string & path) { LegacyWhisperBin{}.write(path); }},
    };
    try {
        std::filesystem::create_directories(dir);
        for (const auto & [name, write] : seeds) write((dir / name).string());
    } catch (const std::exception & e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    return 0;
}
