/*
 * Builds a byte-level BPE vocabulary in memory and writes it as tokenizer keys. A piece's position
 * in the list is its id, and the type list runs parallel to it, so both grow together. Words are
 * reached through merges that extend a prefix by one symbol at a time.
 */
#include "support/byte_bpe_vocab.h"

#include <stdexcept>

#include "text/unicode.h"

namespace sornak::test {

std::vector<std::string> ByteBpeVocab::bytes() {
    std::vector<std::string> v;
    // Pushed in byte order so that a byte's value is also its piece id; the first added piece gets
    // id 256.
    for (int b = 0; b < 256; ++b) v.push_back(unicode::byte_to_utf8(static_cast<uint8_t>(b)));
    return v;
}

std::string ByteBpeVocab::spelled(std::string_view text) {
    std::string out;
    for (const char c : text) out += unicode::byte_to_utf8(static_cast<uint8_t>(c));
    return out;
}

int32_t ByteBpeVocab::add(const std::string & piece) {
    pieces_.push_back(piece);
    types_.push_back(1);
    return size() - 1;
}

int32_t ByteBpeVocab::add_control(const std::string & piece) {
    const int32_t id = add(piece);
    types_.back() = 3;
    return id;
}

int32_t ByteBpeVocab::add_word(const std::string & word) {
    // Split into code points: each byte-level symbol is one code point.
    std::vector<std::string> symbols;
    for (size_t i = 0; i < word.size();) {
        const auto lead = static_cast<uint8_t>(word[i]);
        // The lead byte gives the UTF-8 length: "Ġ" starts with 0xC4, so it takes 2 bytes.
        const size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        symbols.push_back(word.substr(i, len));
        i += len;
    }
    std::string prefix = symbols.empty() ? "" : symbols[0];
    for (size_t k = 1; k < symbols.size(); ++k) {
        const std::string joined = prefix + symbols[k];
        bool known = false;
        for (const std::string & p : pieces_) known = known || p == joined;
        // A prefix that is already a piece gets no second entry or merge. On a fresh vocabulary
        // "Ġab" adds "Ġa" (merge "Ġ a") and "Ġab" (merge "Ġa b"); "Ġac" then adds only itself.
        if (!known) {
            merges_.push_back(prefix + " " + symbols[k]);
            add(joined);
        }
        prefix = joined;
    }
    return id(word);
}

int32_t ByteBpeVocab::id(std::string_view piece) const {
    for (size_t i = 0; i < pieces_.size(); ++i)
        if (pieces_[i] == piece) return static_cast<int32_t>(i);
    throw std::invalid_argument("no piece " + std::string(piece) + " in the vocabulary");
}

// Merges are written in the order they were added, which is their rank in BPE. An eos or bos name
// must already be a piece, or the look-up throws.
void ByteBpeVocab::fill(GgufWriter & w) const {
    w.str("tokenizer.ggml.model", "gpt2").str("tokenizer.ggml.pre", "qwen2").strs("tokenizer.ggml.tokens", pieces_);
    w.i32s("tokenizer.ggml.token_type", types_).strs("tokenizer.ggml.merges", merges_);
    if (!eos_.empty()) w.u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(id(eos_)));
    if (!bos_.empty()) w.u32("tokenizer.ggml.bos_token_id", static_cast<uint32_t>(id(bos_)));
}

}  // namespace sornak::test
