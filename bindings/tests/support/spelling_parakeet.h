// A tiny parakeet model file whose transducer head is forced to spell "hello world" (after a
// hidden locale tag) on any audio, so that runs through the real engine have a known result.
#pragma once

#include <filesystem>

namespace sornak_bind::test {

// Writes the model into `dir` and answers its path. Its greedy tokens on one second of audio:
// <en-US> at 0-80 ms (hidden), ▁hel at 80-160, lo at 160-240, ▁world at 240-320.
std::filesystem::path write_spelling_parakeet(const std::filesystem::path & dir);

}  // namespace sornak_bind::test
