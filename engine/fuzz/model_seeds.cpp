// Writes the model fuzzer's seeds into the folder given: the tests' tiny model of every
// architecture, in each file format the loader takes.
#include <cstdio>
#include <exception>
#include <filesystem>

#include "support/fixture_files.h"
#include "support/gguf_writer.h"
#include "support/silero_fixture.h"
#include "support/whisper_bin_writer.h"

int main(int argc, char ** argv) {
    using namespace sornak::test;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    try {
        std::filesystem::create_directories(dir);
        for (const FixtureFile & f : fixture_files()) {
            GgufWriter w;
            f.fill(w);
            w.write((dir / (f.name + ".gguf")).string());
        }
        SileroBin::from(SileroFixture{}).write((dir / "silero.bin").string());
        LegacyWhisperBin{}.write((dir / "whisper.bin").string());
    } catch (const std::exception & e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    return 0;
}
