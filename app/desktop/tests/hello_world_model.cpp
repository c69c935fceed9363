// Writes the small parakeet model whose head spells "hello world" on any audio into the folder
// given, under the file name the program looks for, so that the real program dictates a known text.
#include <cstdio>
#include <filesystem>

#include "engine/model_files.h"
#include "support/spelling_parakeet.h"

int main(int argc, char ** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: hello_world_model FOLDER\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    const std::filesystem::path written = sornak_bind::test::write_spelling_parakeet(dir);
    std::filesystem::rename(written, dir / *quorvel::model_file_name("parakeet"));
    return 0;
}
