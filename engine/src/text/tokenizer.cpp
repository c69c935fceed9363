/*
 * Builds the vocabulary from GGUF metadata, or from a piece list handed over by the caller, and
 * answers lookups between ids and texts. Loading settles the model kind first, then the pieces,
 * then the optional arrays and special ids, because those are checked against the number of
 * pieces. The helpers put a wrong key's description in the caller's string or log it themselves,
 * and return a status that stops the remaining steps. Lookups change nothing, so loading and
 * registration of extra texts must be finished before the tokenizer is shared.
 */
#include "text/tokenizer.h"

#include <gguf.h>

#include <utility>

#include "core/gguf_meta.h"
#include "core/log.h"

namespace sornak {
namespace {

// Stands between the two halves of a merge key, so "a" + "bc" and "ab" + "c" stay different
// entries. WordMerger in the encoder builds its keys with the same byte, so both must change
// together.
constexpr char kMergeSeparator = '\x1f';

// A refusal the caller reports: what is wrong goes to *problem.
sornak_status refuse(std::string * problem, const std::string & what,
                     sornak_status st = SORNAK_STATUS_GGUF_LOAD_ERROR) {
    if (problem) *problem = what;
    return st;
}

void index_pieces(const std::vector<std::string> & tokens, std::unordered_map<std::string, int32_t> * ids) {
    ids->clear();
    ids->reserve(tokens.size());
    // emplace keeps the first entry for a repeated piece, so a duplicate text resolves to its
    // lowest id.
    for (size_t i = 0; i < tokens.size(); ++i) ids->emplace(tokens[i], static_cast<int32_t>(i));
}

// tokenizer.ggml.scores: absent empties the scores; otherwise one FLOAT32 per token.
sornak_status read_scores(const gguf_context * g, size_t n_tokens, std::vector<float> * scores, std::string * problem) {
    const int64_t id = gguf_find_key(g, "tokenizer.ggml.scores");
    if (id < 0) {
        scores->clear();
        return SORNAK_STATUS_OK;
    }
    if (gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(g, id) != GGUF_TYPE_FLOAT32)
        return refuse(problem, "tokenizer.ggml.scores is not an array of float32");
    const size_t n = gguf_get_arr_n(g, id);
    // An empty array never has its data fetched; the null pointer then sends it to the refusal
    // below.
    const auto * data = static_cast<const float *>(n ? gguf_get_arr_data(g, id) : nullptr);
    if (n != n_tokens || !data)
        return refuse(problem, "tokenizer.ggml.scores has " + std::to_string(n) + " entries for " +
                                   std::to_string(n_tokens) + " tokens");
    scores->assign(data, data + n);
    return SORNAK_STATUS_OK;
}

sornak_status read_token_types(const gguf_context * g, size_t n_tokens, std::vector<int32_t> * types,
                               std::string * problem) {
    switch (gguf_try_i32_array(g, "tokenizer.ggml.token_type", types)) {
        case 0:
            types->clear();
            return SORNAK_STATUS_OK;
        case 1:
            // The array must match the vocabulary one to one, because is_control and is_special
            // index it by token id.
            if (types->size() == n_tokens) return SORNAK_STATUS_OK;
            return refuse(problem, "tokenizer.ggml.token_type has " + std::to_string(types->size()) + " entries for " +
                                       std::to_string(n_tokens) + " tokens");
        default:
            return refuse(problem, "tokenizer.ggml.token_type is not an array of int32");
    }
}

// Each entry is a left part, a space, a right part; the search starts at the second byte so a
// part may itself be a space.
sornak_status read_merges(const gguf_context * g, std::unordered_map<std::string, int32_t> * ranks,
                          std::string * problem) {
    // Cleared before the key is read, so a file without merges loads with an empty table;
    // encode_byte_level then refuses to run.
    ranks->clear();
    std::vector<std::string> merges;
    const int found = gguf_try_string_array(g, "tokenizer.ggml.merges", &merges);
    if (found == 2) return refuse(problem, "tokenizer.ggml.merges is not an array of strings");
    ranks->reserve(merges.size());
    for (size_t i = 0; i < merges.size(); ++i) {
        const std::string & m = merges[i];
        // An entry made of two spaces and "a" splits at its second byte into " " and "a". An empty
        // or one-byte entry has nothing to find from there and is rejected.
        const size_t space = m.find(' ', 1);
        if (space == std::string::npos) {
            log_message(kLogError, "tokenizer.load: merge %zu has no space separator: \"%s\"", i, m.c_str());
            return SORNAK_STATUS_GGUF_LOAD_ERROR;
        }
        std::string key = m.substr(0, space);
        key += kMergeSeparator;
        key.append(m, space + 1);
        // The position in the file is the rank, so earlier merges win later on. A repeated pair
        // keeps its first, lowest rank.
        ranks->emplace(std::move(key), static_cast<int32_t>(i));
    }
    return SORNAK_STATUS_OK;
}

// A special id: absent leaves *id as it was; any negative value means none. An id is refused only
// where it would index past the vocabulary: the piece ids must name a piece, while a transducer
// or CTC blank may also be the class after the last piece (`blank_may_follow`).
sornak_status read_special_id(const gguf_context * g, const char * key, size_t n_tokens, bool blank_may_follow,
                              int32_t * id, std::string * problem) {
    int32_t v = 0;
    switch (gguf_try_int(g, key, &v)) {
        case 0:
            return SORNAK_STATUS_OK;
        case 1:
            break;
        default:
            return refuse(problem, std::string(key) + " is not an int32 or uint32");
    }
    // The signed 64-bit limit lets negative ids pass as "none". With 100 tokens a piece id may
    // reach 99, while a blank may also be 100.
    const int64_t limit = static_cast<int64_t>(n_tokens) + (blank_may_follow ? 1 : 0);
    if (v >= limit) {
        log_message(kLogError, "tokenizer.load: %s = %d is outside the vocabulary of %zu tokens", key, v, n_tokens);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    *id = v;
    return SORNAK_STATUS_OK;
}

}  // namespace

Tokenizer::Tokenizer() {
    // With a load factor of 1, reserving for n entries gives at least n buckets, so filling a
    // table after its reserve causes no rehash.
    piece_ids.max_load_factor(1.0f);
    added_ids.max_load_factor(1.0f);
    merge_ranks.max_load_factor(1.0f);
}

// Stops at the first failure without rolling back, so a tokenizer whose load failed must not be
// used. Members filled before the failing key already hold the new values.
sornak_status Tokenizer::load(const gguf_context * g, std::string * problem) {
    if (problem) problem->clear();
    if (!g) return SORNAK_STATUS_INVALID_ARGUMENT;

    if (gguf_try_string(g, "tokenizer.ggml.model", &model) != 1)
        return refuse(problem, "tokenizer.ggml.model is missing or not a string");
    // The encoders also test the model string itself, not just the kind, so a new name accepted
    // here needs matching checks there and in can_encode.
    if (model == "bpe" || model == "unigram")
        kind = TokenizerKind::sentencepiece;
    else if (model == "gpt2")
        kind = TokenizerKind::byte_level;
    else if (model == "char")
        kind = TokenizerKind::raw_pieces;
    else
        return refuse(problem, "tokenizer.ggml.model \"" + model + "\" is not a known tokenizer model",
                      SORNAK_STATUS_NOT_IMPLEMENTED);

    switch (gguf_try_string(g, "tokenizer.ggml.pre", &pre)) {
        case 0:
            // A missing name is not an error; the encoder splits words by the qwen2 rules in that
            // case.
            pre = "qwen2";
            break;
        case 1:
            break;
        default:
            return refuse(problem, "tokenizer.ggml.pre is not a string");
    }

    // Unlike the optional arrays, the pieces are required. Refusing an empty list also means that
    // the length checks below always compare with a nonzero count.
    if (gguf_try_string_array(g, "tokenizer.ggml.tokens", &tokens) != 1 || tokens.empty())
        return refuse(problem, "tokenizer.ggml.tokens is missing, empty or not an array of strings");
    index_pieces(tokens, &piece_ids);
    // Texts registered by add_special belong to the previous vocabulary, so they must be added
    // again after each load.
    added_ids.clear();

    sornak_status st = read_scores(g, tokens.size(), &scores, problem);
    if (st == SORNAK_STATUS_OK) st = read_token_types(g, tokens.size(), &token_types, problem);
    if (st == SORNAK_STATUS_OK) st = read_merges(g, &merge_ranks, problem);
    // The address of each member doubles as its identity: the loop compares it with &blank_id to
    // allow the one class past the last piece for the blank alone.
    const std::pair<const char *, int32_t *> ids[] = {{"tokenizer.ggml.unknown_token_id", &unk_id},
                                                      {"tokenizer.ggml.bos_token_id", &bos_id},
                                                      {"tokenizer.ggml.eos_token_id", &eos_id},
                                                      {"tokenizer.ggml.blank_token_id", &blank_id}};
    for (const auto & [key, id] : ids)
        if (st == SORNAK_STATUS_OK) st = read_special_id(g, key, tokens.size(), id == &blank_id, id, problem);
    return st;
}

// Resets what load would have set, so nothing of an earlier model survives. The special ids are
// stored as given, without a range check, and the array must hold four readable values.
sornak_status Tokenizer::set_raw_vocab(std::vector<std::string> && pieces, const int32_t special[4]) {
    if (pieces.empty()) return SORNAK_STATUS_INVALID_ARGUMENT;
    // The caller's vector is moved from only after the emptiness test, so a refused call leaves it
    // intact.
    tokens = std::move(pieces);
    index_pieces(tokens, &piece_ids);
    kind = TokenizerKind::raw_pieces;
    model.clear();
    pre.clear();
    scores.clear();
    token_types.clear();
    merge_ranks.clear();
    added_ids.clear();
    unk_id = special[0];
    bos_id = special[1];
    eos_id = special[2];
    blank_id = special[3];
    return SORNAK_STATUS_OK;
}

// The id is not compared with the vocabulary size. It may lie past the last piece, in which case
// decode skips it and piece() returns an empty string.
void Tokenizer::add_special(const std::string & text, int32_t id) { added_ids[text] = id; }

// The result is a reference into the vocabulary, so it stays valid only until the pieces are
// replaced by another load or set_raw_vocab.
const std::string & Tokenizer::piece(int32_t id) const {
    static const std::string empty;
    if (id < 0 || static_cast<size_t>(id) >= tokens.size()) return empty;
    return tokens[id];
}

int32_t Tokenizer::find(const std::string & text) const {
    // The vocabulary is asked first, so an added text that equals a piece yields the piece's id
    // and not the registered one.
    if (const auto it = piece_ids.find(text); it != piece_ids.end()) return it->second;
    if (const auto it = added_ids.find(text); it != added_ids.end()) return it->second;
    return -1;
}

// Without token types in the file the array is empty and the answer is false for every id.
bool Tokenizer::is_control(int32_t id) const {
    return id >= 0 && static_cast<size_t>(id) < token_types.size() && token_types[id] == kTokenTypeControl;
}

bool Tokenizer::is_special(int32_t id) const {
    if (id < 0) return false;
    if (static_cast<size_t>(id) < token_types.size()) {
        const int32_t type = token_types[id];
        if (type == kTokenTypeUnknown || type == kTokenTypeControl) return true;
    }
    // Covers vocabularies without token types. For an id outside the vocabulary piece() gives an
    // empty string, so only a match with unk_id can make it special.
    return id == unk_id || piece(id) == "<unk>";
}

bool Tokenizer::can_encode() const {
    // The first half mirrors the checks in encode_byte_level. After set_raw_vocab the model string
    // is empty, so only the second half can hold.
    return (model == "gpt2" && !merge_ranks.empty()) || (kind == TokenizerKind::raw_pieces && !tokens.empty());
}

}  // namespace sornak
