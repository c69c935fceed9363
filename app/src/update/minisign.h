// Minisign signatures over update packages (Ed25519; the prehashed form signs the file's
// BLAKE2b-512 digest), with the trusted comment's global signature checked too.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace quorvel {

struct MinisignPublicKey {
    std::array<unsigned char, 8> id{};
    std::array<unsigned char, 32> key{};
};

// `text` is the base64 of a public key file (a comment line, then the key line), or the key line
// itself.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// `signature` is the base64 of a signature file. Fails with a one-line reason when it cannot be
// read, was made by another key, or does not verify over the file's content.
Status verify_minisign(const std::filesystem::path & file, std::string_view signature, const MinisignPublicKey & key);

}  // namespace quorvel
