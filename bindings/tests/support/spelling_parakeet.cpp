#include "support/spelling_parakeet.h"

#include <string>

#include "arch/parakeet/forced_head.h"
#include "support/parakeet_fixture.h"

namespace sornak_bind::test {

std::filesystem::path write_spelling_parakeet(const std::filesystem::path & dir) {
    const std::string marker = "\xE2\x96\x81";  // the word-start mark of the pieces
    sornak::test::ParakeetFixture f;
    // Ids: 0 <unk>, 1 ▁hel, 2 lo, 3 ▁world, 4 <en-US>, 5 ▁a, then ▁w6 ... ▁w15; the blank is 16.
    f.pieces = {"<unk>", marker + "hel", "lo", marker + "world", "<en-US>", marker + "a"};
    for (int i = 6; i < f.n_vocab; ++i) f.pieces.push_back(marker + "w" + std::to_string(i));
    const std::filesystem::path path = dir / "spelling.gguf";
    // <en-US>, then ▁hel, lo, ▁world, then blanks.
    sornak::test::ForcedHead(f, {4, {{4, 1}, {1, 2}, {2, 3}}}).write(path.string());
    return path;
}

}  // namespace sornak_bind::test
