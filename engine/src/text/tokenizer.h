// The engine's vocabulary and text codec. Filled once at model load, read-only afterwards, so
// every session of a model shares it without locking.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "sornak.h"

struct gguf_context;

namespace sornak {

// Chosen by tokenizer.ggml.model: "bpe"/"unigram" sentencepiece, "gpt2" byte_level, "char" raw.
enum class TokenizerKind : uint32_t { sentencepiece = 0, byte_level = 1, raw_pieces = 2 };

// Token types with a meaning here; every other value is an ordinary piece.
constexpr int32_t kTokenTypeUnknown = 2;
constexpr int32_t kTokenTypeControl = 3;

struct Tokenizer {
    Tokenizer();

    std::string model;  // tokenizer.ggml.model; empty after set_raw_vocab
    std::string pre;    // pre-tokenizer name; "qwen2" when the file has none; empty after set_raw_vocab
    TokenizerKind kind = TokenizerKind::sentencepiece;
    std::vector<std::string> tokens;                       // the piece of every id
    std::vector<float> scores;                             // empty, or one per token
    std::vector<int32_t> token_types;                      // empty, or one per token
    std::unordered_map<std::string, int32_t> piece_ids;    // piece -> lowest id holding it
    std::unordered_map<std::string, int32_t> added_ids;    // extra text -> id (add_special)
    std::unordered_map<std::string, int32_t> merge_ranks;  // left + '\x1f' + right -> merge index
    int32_t unk_id = -1;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t blank_id = -1;

    // Fills the tokenizer from the tokenizer.ggml.* keys. INVALID_ARGUMENT for a null context,
    // NOT_IMPLEMENTED for an unknown model kind, GGUF_LOAD_ERROR for a missing or malformed key
    // (a special id outside the vocabulary included). A failed load leaves it partly filled and,
    // when `problem` is given, says there which key is wrong and how, for the caller to report
    // (empty when the load logged it itself).
    sornak_status load(const gguf_context * gguf, std::string * problem = nullptr);

    // Installs a raw_pieces vocabulary taken over from the caller; `special` holds unk, bos, eos
    // and blank ids in that order. An empty list: INVALID_ARGUMENT, nothing changed.
    sornak_status set_raw_vocab(std::vector<std::string> && pieces, const int32_t special[4]);

    // Registers text -> id, replacing an earlier registration of the same text.
    void add_special(const std::string & text, int32_t id);

    // The piece of an id; an empty string for an id outside the vocabulary.
    const std::string & piece(int32_t id) const;
    // The id of a piece, else of an added text, else -1.
    int32_t find(const std::string & text) const;
    bool is_control(int32_t id) const;
    // Unknown or control type, the unknown id, or the piece "<unk>".
    bool is_special(int32_t id) const;
    // Whether encode() serves this vocabulary (sentencepiece ones use encode_sentencepiece).
    bool can_encode() const;

    // Byte-level ("gpt2") and raw vocabularies: pre-tokenizer words, then byte-pair merges.
    // Malformed UTF-8 throws std::invalid_argument from the pre-tokenizer.
    sornak_status encode(const std::string & text, std::vector<int32_t> * out) const;
    // Sentencepiece vocabularies: only ids in [range_start, range_end) are produced (a negative
    // start counts as 0, a negative or too large end as the token count). collapse_spaces trims
    // the text and reduces space runs to one first.
    sornak_status encode_sentencepiece(const std::string & text, std::vector<int32_t> * out, int32_t range_start,
                                       int32_t range_end, bool collapse_spaces) const;

    // Text of the ids by kind; ids outside the vocabulary are skipped. Never fails.
    std::string decode(const int32_t * ids, int32_t n_ids) const;
};

}  // namespace sornak
