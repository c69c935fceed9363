/*
 * Serialises a legacy whisper file into one string in file order (magic, hyperparameters, mel
 * filters, vocabulary, tensors) and writes it out, leaving contradictory counts as the test set
 * them.
 */
#include "support/whisper_bin_writer.h"

#include <cstring>

#include "support/files.h"

namespace sornak::test {

// Shifts make the result independent of the host's byte order: 0x67676d6c becomes 6c 6d 67 67.
std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

std::string LegacyWhisperBin::bytes() const {
    const auto i32 = [](int32_t v) { return le32(static_cast<uint32_t>(v)); };
    std::string out = le32(magic);
    for (const int32_t v : hparams) out += i32(v);
    out += i32(mel_rows) + i32(mel_cols);
    std::vector<float> mel = mel_values;
    if (mel.empty()) {
        // A negative count still reaches the header above, but is taken as 0 here instead of
        // turning into a huge size.
        mel.resize(static_cast<size_t>(mel_rows > 0 ? mel_rows : 0) * static_cast<size_t>(mel_cols > 0 ? mel_cols : 0));
        for (size_t i = 0; i < mel.size(); ++i) mel[i] = static_cast<float>(i) * 0.25f;
    }
    for (const float v : mel) {
        uint32_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        out += le32(bits);
    }
    out += i32(vocab_count >= 0 ? vocab_count : static_cast<int32_t>(vocab.size()));
    for (const std::string & token : vocab) out += le32(static_cast<uint32_t>(token.size())) + token;
    for (const LegacyBinTensor & t : tensors) {
        // The lengths precede the dimensions; name and payload follow without padding.
        out += i32(static_cast<int32_t>(t.dims.size())) + i32(static_cast<int32_t>(t.name.size())) + i32(t.type);
        for (const int32_t d : t.dims) out += i32(d);
        out += t.name + t.payload;
    }
    return out;
}

void LegacyWhisperBin::write(const std::string & path) const { write_file(path, bytes()); }

}  // namespace sornak::test
