/*
 * Turns token ids back into text by appending one piece after another, with the tokenizer kind
 * choosing how a piece is unpacked. Raw pieces are copied, byte-level pieces are mapped character
 * by character back to bytes, and sentencepiece pieces have word markers and byte escapes
 * replaced. The output is a byte stream: a character split over several tokens is complete only
 * once all of them are decoded.
 */
#include "text/tokenizer.h"

#include <algorithm>

#include "text/unicode.h"

namespace sornak {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// "<0xHH>": the byte it spells, or -1.
int byte_piece_value(const std::string & piece) {
    // Exactly six bytes are required, so "<0x0A>" gives 0 * 16 + 10 = 10, while "<0xA>" stays
    // ordinary text.
    if (piece.size() != 6 || piece.compare(0, 3, "<0x") != 0 || piece[5] != '>') return -1;
    const int hi = hex_digit(piece[3]), lo = hex_digit(piece[4]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

void append_sentencepiece(const std::string & piece, std::string * out) {
    if (const int b = byte_piece_value(piece); b >= 0) {
        out->push_back(static_cast<char>(b));
        return;
    }
    for (size_t i = 0; i < piece.size(); ++i) {
        // compare shortens its range at the end of the piece, so a cut-off marker there is simply
        // unequal and is copied byte by byte.
        if (piece.compare(i, 3, "\xE2\x96\x81") == 0) {  // the word marker U+2581
            out->push_back(' ');
            // The marker takes three bytes; the loop's own increment steps over the last one.
            i += 2;
        } else {
            out->push_back(piece[i]);
        }
    }
}

void append_byte_level(const std::string & piece, std::string * out) {
    for (size_t i = 0; i < piece.size();) {
        // The length comes from the lead byte alone, so it is capped at the bytes left in the
        // piece.
        const size_t len = std::min<size_t>(unicode::utf8_seq_len(static_cast<uint8_t>(piece[i])), piece.size() - i);
        const std::string ch = piece.substr(i, len);
        // U+0120 maps back to byte 0x20, a space. A character outside the byte alphabet is kept as
        // it is.
        if (const int32_t b = unicode::utf8_to_byte(ch); b >= 0)
            out->push_back(static_cast<char>(b));
        else
            out->append(ch);
        i += len;
    }
}

}  // namespace

std::string Tokenizer::decode(const int32_t * ids, int32_t n_ids) const {
    std::string out;
    if (!ids || n_ids <= 0) return out;
    // Only a guess at the final size; longer pieces make the string grow.
    out.reserve(static_cast<size_t>(n_ids) * (kind == TokenizerKind::sentencepiece ? 4 : 2));
    for (int32_t k = 0; k < n_ids; ++k) {
        const int32_t id = ids[k];
        if (id < 0 || static_cast<size_t>(id) >= tokens.size()) continue;
        const std::string & p = tokens[id];
        switch (kind) {
            case TokenizerKind::raw_pieces:
                out += p;
                break;
            case TokenizerKind::byte_level:
                append_byte_level(p, &out);
                break;
            case TokenizerKind::sentencepiece:
                append_sentencepiece(p, &out);
                break;
        }
    }
    return out;
}

}  // namespace sornak
