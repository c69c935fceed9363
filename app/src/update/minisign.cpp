/*
 * Decodes minisign public keys and checks a package file against a signature in two steps: first
 * the signature over the file, then the global signature over that signature and the trusted
 * comment. Both texts arrive wrapped in an outer base64 layer, with further base64 on their inner
 * lines. Parsing yields the key id and key that verification needs, and both entry points start
 * libsodium before using it.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "util/text_file.h"
#include "util/unicode.h"

namespace quorvel {
namespace {

// Decoded keys and signatures share one layout: algorithm, key id, then the payload. A key is 2 +
// 8 + 32 = 42 bytes and a signature 2 + 8 + 64 = 74.
constexpr size_t kAlgSize = 2, kIdSize = 8;
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// sodium_init returns 1 when the library is already running, so only a negative value is a
// failure. The static runs it once, even with several threads calling.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::optional<std::string> from_base64(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    // Four characters carry three bytes, and the extra 3 covers a last incomplete group: a
    // 56-character key line gets 45 bytes, of which 42 are used.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t length = 0;
    // With no characters to ignore and no end pointer, the whole text has to be base64; a line
    // break in the middle makes it fail.
    if (sodium_base642bin(reinterpret_cast<unsigned char *>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(length);
    return out;
}

// The lines are views into `text`, so the decoded string must outlive them. Empty lines are kept,
// which keeps the fixed line positions used by the callers valid; a final line break adds no extra
// line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Feeds the file to `consume` in pieces; false when it cannot be read.
template <class F>
bool read_file(const std::filesystem::path & path, F && consume) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (in.gcount() > 0)
            consume(reinterpret_cast<const unsigned char *>(buffer.data()), static_cast<size_t>(in.gcount()));
    }
    // The loop also ends on a read error, which does not set eof, so a partly read file is not
    // taken for a whole one.
    return in.eof();
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
    if (!sodium_ready()) return Error{"the signature library could not start"};
    std::string_view key_line = text;
    const auto decoded = from_base64(text);
    // The decoded text tells the two accepted forms apart: a key file starts with its comment, a
    // bare key line decodes to bytes starting with "Ed".
    if (decoded && decoded->starts_with("untrusted comment:")) {
        const auto lines = lines_of(*decoded);
        if (lines.size() < 2) return Error{"the update public key has no key line"};
        key_line = lines[1];
    }
    const auto raw = key_line == text ? decoded : from_base64(key_line);
    if (!raw || raw->size() != kAlgSize + kIdSize + crypto_sign_PUBLICKEYBYTES || raw->compare(0, 2, "Ed") != 0)
        return Error{"the update public key is not a minisign public key"};
    MinisignPublicKey key;
    std::memcpy(key.id.data(), raw->data() + kAlgSize, kIdSize);
    std::memcpy(key.key.data(), raw->data() + kAlgSize + kIdSize, key.key.size());
    return key;
}

Status verify_minisign(const std::filesystem::path & file, std::string_view signature, const MinisignPublicKey & key) {
    if (!sodium_ready()) return Error{"the signature library could not start"};
    const auto text = from_base64(signature);
    if (!text) return Error{"the signature is not valid base64"};
    if (!is_valid_utf8(*text)) return Error{"the signature is not text"};
    // By position: untrusted comment, file signature, trusted comment, global signature.
    const auto lines = lines_of(*text);
    if (lines.size() < 4 || !lines[2].starts_with(kTrustedPrefix))
        return Error{"the signature is not a minisign signature"};
    const auto sig = from_base64(lines[1]);
    const auto global = from_base64(lines[3]);
    if (!sig || sig->size() != kAlgSize + kIdSize + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES)
        return Error{"the signature is not a minisign signature"};
    const std::string_view alg(sig->data(), kAlgSize);
    if (alg != "ED" && alg != "Ed") return Error{"the signature uses an unknown algorithm"};
    // The id only gives a clearer message for a wrong key, before the file is read; the
    // verification below is what decides.
    if (std::memcmp(sig->data() + kAlgSize, key.id.data(), kIdSize) != 0)
        return Error{"the signature was made with another key than the update public key"};
    const auto * signature_bytes = reinterpret_cast<const unsigned char *>(sig->data() + kAlgSize + kIdSize);

    bool verified = false;
    // "ED" signs the digest, so the file passes through in pieces of 1 MiB; "Ed" signs the content
    // itself, which has to be held in memory whole.
    if (alg == "ED") {
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        if (!read_file(file, [&](const unsigned char * data, size_t n) { crypto_generichash_update(&state, data, n); }))
            return Error{"could not read " + display_path(file)};
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash_final(&state, digest, sizeof digest);
        verified = crypto_sign_verify_detached(signature_bytes, digest, sizeof digest, key.key.data()) == 0;
    } else {
        std::vector<unsigned char> content;
        if (!read_file(file,
                       [&](const unsigned char * data, size_t n) { content.insert(content.end(), data, data + n); }))
            return Error{"could not read " + display_path(file)};
        verified = crypto_sign_verify_detached(signature_bytes, content.data(), content.size(), key.key.data()) == 0;
    }
    if (!verified) return Error{"the signature does not match the package"};

    // The trusted comment is signed together with the file's signature.
    const std::string_view comment = lines[2].substr(kTrustedPrefix.size());
    // The signed message is the 64 bare signature bytes, without algorithm and id, followed by the
    // comment without its prefix. This ties the comment to this one signature, so a comment taken
    // from another signature fails.
    std::string signed_comment(sig->data() + kAlgSize + kIdSize, crypto_sign_BYTES);
    signed_comment += comment;
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(global->data()),
                                    reinterpret_cast<const unsigned char *>(signed_comment.data()),
                                    signed_comment.size(), key.key.data()) != 0)
        return Error{"the signature's trusted comment does not verify"};
    return {};
}

}  // namespace quorvel
