/*
 * Turns text into token ids along two paths. Byte-level and raw vocabularies split the text into
 * words, let WordMerger join neighbouring symbols in rank order, and look up the resulting pieces,
 * with a finer fallback when a piece has no id. Sentencepiece vocabularies normalise the text,
 * mark the word starts and greedily join symbols over the whole text. Both paths clear the output
 * first and report failure through the status, and an error in a later word leaves the ids of
 * earlier words in the output.
 */
#include "text/tokenizer.h"

#include <algorithm>
#include <cstring>
#include <queue>
#include <string_view>

#include "core/log.h"
#include "text/pretokenize.h"
#include "text/unicode.h"

namespace sornak {
namespace {

// One current piece of a word; the word's symbols form a linked list inside one vector.
struct BpeSymbol {
    // Points into the word passed to run and owns nothing, so that word must outlive every read of
    // the symbols.
    const char * text;  // first byte of the piece
    size_t length;      // 0 once merged into its left neighbour
    int32_t prev;       // previous live symbol, -1 for the first
    int32_t next;       // next live symbol, -1 for the last
};

struct BpeCandidate {
    // Both sides are indexes into the symbol vector, which merging never grows or reorders.
    int32_t left;
    int32_t right;
    std::string text;  // the two pieces joined, as they were when offered
    int32_t rank;      // lower merges first
    size_t length;
};

// Min-heap order: lowest rank first, then the leftmost.
struct CandidateAfter {
    // priority_queue keeps the element that sorts last on top, so "greater" here brings the lowest
    // rank out first. For equal ranks the smaller left index wins, which makes the result
    // deterministic.
    bool operator()(const BpeCandidate & a, const BpeCandidate & b) const {
        return a.rank != b.rank ? a.rank > b.rank : a.left > b.left;
    }
};

using MergeQueue = std::priority_queue<BpeCandidate, std::vector<BpeCandidate>, CandidateAfter>;

// Where a pair's rank comes from: the merge table (byte-level) or the vocabulary itself (raw).
enum class MergeSource { merge_table, vocabulary };

// Byte-pair merging for one word at a time. Instead of deleting outdated candidates from the
// queue, it leaves them there and drops them when they surface. One instance serves all words of a
// text, so the symbol storage is reused.
class WordMerger {
  public:
    WordMerger(const Tokenizer & tok, MergeSource source) : tok_(tok), source_(source) { symbols_.reserve(64); }

    // Splits the word into symbols of the given lengths' rule, then merges; the live symbols stay
    // readable through symbols() until the next word.
    template <class LengthOf>
    void run(const std::string & word, LengthOf length_of) {
        // The queue needs no clearing, because the previous run ended only when it was empty.
        symbols_.clear();
        for (size_t pos = 0; pos < word.size();) {
            // Caps a truncated last character at the end of the word. The rule must return a
            // size_t of at least 1: std::min needs equal types, and a zero would never advance.
            const size_t len = std::min(length_of(static_cast<uint8_t>(word[pos])), word.size() - pos);
            const auto index = static_cast<int32_t>(symbols_.size());
            symbols_.push_back({word.data() + pos, len, index - 1, -1});
            if (index > 0) symbols_[index - 1].next = index;
            pos += len;
        }
        // Offers every neighbouring pair once; later candidates arise only around a merge.
        for (int32_t i = 1; i < static_cast<int32_t>(symbols_.size()); ++i) bpe_try_merge(i - 1, i);
        while (!queue_.empty()) {
            // Copied, since pop destroys the top element and the new offers below may move the
            // queue's storage.
            const BpeCandidate c = queue_.top();
            queue_.pop();
            BpeSymbol & left = symbols_[c.left];
            BpeSymbol & right = symbols_[c.right];
            // With ranks a+b = 5 and b+c = 2, "abc" first becomes "a" and "bc". The a+b candidate
            // then surfaces with 1 + 2 = 3 bytes against its recorded 2 and is dropped. Testing
            // the length first keeps memcmp within the two live symbols.
            if (left.length == 0 || right.length == 0 || left.length + right.length != c.length ||
                std::memcmp(left.text, c.text.data(), c.length) != 0)
                continue;  // stale: an earlier merge changed one side
            // The symbols are neighbouring slices of the same word, so adding the lengths joins
            // them without copying text.
            left.length += right.length;
            right.length = 0;
            left.next = right.next;
            // The right symbol leaves the list here; both directions must be relinked before the
            // new neighbours are offered.
            if (right.next >= 0) symbols_[right.next].prev = c.left;
            // Only the two pairs touching the grown symbol are new. A missing neighbour is -1,
            // which bpe_try_merge ignores.
            bpe_try_merge(left.prev, c.left);
            bpe_try_merge(c.left, left.next);
        }
    }

    // Calls f(piece) for every live symbol in order; stops at the first non-OK status.
    template <class F>
    sornak_status for_each_piece(F f) const {
        // Symbol 0 has no left neighbour to be merged into, so it always starts the list.
        for (int32_t i = symbols_.empty() ? -1 : 0; i >= 0; i = symbols_[i].next) {
            const BpeSymbol & s = symbols_[i];
            if (s.length == 0) continue;
            if (const sornak_status st = f(std::string_view(s.text, s.length)); st != SORNAK_STATUS_OK) return st;
        }
        return SORNAK_STATUS_OK;
    }

  private:
    // Queues the pair only if it has a rank. In vocabulary mode the joined text must itself be a
    // piece and its id serves as the rank, so lower ids merge first.
    void bpe_try_merge(int32_t left, int32_t right) {
        if (left < 0 || right < 0) return;
        const BpeSymbol & l = symbols_[left];
        const BpeSymbol & r = symbols_[right];
        std::string joined(l.text, l.length);
        joined.append(r.text, r.length);
        const auto & ranks = source_ == MergeSource::merge_table ? tok_.merge_ranks : tok_.piece_ids;
        std::string key;
        if (source_ == MergeSource::merge_table) {
            key.assign(l.text, l.length);
            // Must be the separator that read_merges puts into the table, or no pair would ever be
            // found.
            key += '\x1f';
            key.append(r.text, r.length);
        }
        const auto it = ranks.find(source_ == MergeSource::merge_table ? key : joined);
        if (it == ranks.end()) return;
        // Taken before the move below, which leaves the joined string without a dependable size.
        const size_t length = joined.size();
        queue_.push({left, right, std::move(joined), it->second, length});
    }

    // Held by reference, so the tokenizer must outlive the merger.
    const Tokenizer & tok_;
    const MergeSource source_;
    std::vector<BpeSymbol> symbols_;
    MergeQueue queue_;
};

std::vector<std::string> byte_level_words(const std::string & pre, const std::string & text) {
    if (pre == "gpt2") return unicode::split_gpt2(text);
    if (pre == "granite") return unicode::split_granite(text);
    if (pre == "tekken") return unicode::split_tekken(text);
    // An empty name means qwen2 without a warning, while an unknown one is logged on each encode
    // call.
    if (!pre.empty() && pre != "qwen2")
        log_message(kLogWarning, "tokenizer.encode: unknown tokenizer.ggml.pre \"%s\"; falling back to qwen2",
                    pre.c_str());
    return unicode::split_qwen2(text);
}

int32_t lookup(const std::unordered_map<std::string, int32_t> & map, std::string_view key) {
    // The map is keyed by std::string and has no lookup by view, so every call builds a temporary
    // string.
    const auto it = map.find(std::string(key));
    return it == map.end() ? -1 : it->second;
}

sornak_status encode_raw(const Tokenizer & tok, const std::string & text, std::vector<int32_t> * out) {
    if (tok.tokens.empty()) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (text.empty()) return SORNAK_STATUS_OK;
    // Accepts an empty name, as set_raw_vocab leaves it, or "gpt2"; any other pre-tokenizer name
    // is refused before splitting.
    if (!tok.pre.empty() && tok.pre != "gpt2") {
        log_message(kLogError, "tokenizer.encode: pretokenizer \"%s\" not supported with raw-bytes vocab",
                    tok.pre.c_str());
        return SORNAK_STATUS_INVALID_ARGUMENT;
    }
    const auto words = unicode::split_raw(text);
    out->reserve(2 * words.size());
    WordMerger merger(tok, MergeSource::vocabulary);
    for (const std::string & word : words) {
        // Every byte starts as its own symbol, so a multi-byte character forms only if the
        // vocabulary holds the joined pieces.
        merger.run(word, [](uint8_t) { return size_t{1}; });
        const sornak_status st = merger.for_each_piece([&](std::string_view piece) {
            if (const int32_t id = lookup(tok.piece_ids, piece); id >= 0) {
                out->push_back(id);
                return SORNAK_STATUS_OK;
            }
            // A merged symbol is by construction a vocabulary piece, so what misses the lookup
            // above is a single unmerged byte, and the call ends with an error naming it.
            for (char c : piece) {
                const int32_t id = lookup(tok.piece_ids, std::string_view(&c, 1));
                if (id < 0) {
                    log_message(kLogError, "tokenizer.encode: byte 0x%02X not in vocab", static_cast<uint8_t>(c));
                    return SORNAK_STATUS_GGUF_LOAD_ERROR;
                }
                out->push_back(id);
            }
            return SORNAK_STATUS_OK;
        });
        if (st != SORNAK_STATUS_OK) return st;
    }
    return SORNAK_STATUS_OK;
}

size_t utf8_length(uint8_t lead) { return static_cast<size_t>(unicode::utf8_seq_len(lead)); }

// Also receives sentencepiece vocabularies from encode, which the model test turns away as not
// implemented.
sornak_status encode_byte_level(const Tokenizer & tok, const std::string & text, std::vector<int32_t> * out) {
    if (tok.model != "gpt2") return SORNAK_STATUS_NOT_IMPLEMENTED;
    // Checked even for empty text, so a vocabulary without merges is reported on the first call.
    if (tok.merge_ranks.empty()) {
        log_message(kLogError,
                    "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable");
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    if (text.empty()) return SORNAK_STATUS_OK;
    const auto words = byte_level_words(tok.pre, text);
    out->reserve(2 * words.size());
    WordMerger merger(tok, MergeSource::merge_table);
    for (const std::string & word : words) {
        merger.run(word, utf8_length);
        const sornak_status st = merger.for_each_piece([&](std::string_view piece) {
            if (const int32_t id = lookup(tok.piece_ids, piece); id >= 0) {
                out->push_back(id);
                return SORNAK_STATUS_OK;
            }
            // The merge table may build a piece that the vocabulary lacks. It is then emitted one
            // character at a time, and a character without an id fails the call.
            for (size_t pos = 0; pos < piece.size();) {
                const std::string_view ch = piece.substr(pos, utf8_length(static_cast<uint8_t>(piece[pos])));
                const int32_t id = lookup(tok.piece_ids, ch);
                if (id < 0) {
                    const std::string shown(ch);
                    log_message(kLogError, "tokenizer.encode: byte-fallback piece not in vocab (\"%s\")",
                                shown.c_str());
                    return SORNAK_STATUS_GGUF_LOAD_ERROR;
                }
                out->push_back(id);
                pos += ch.size();
            }
            return SORNAK_STATUS_OK;
        });
        if (st != SORNAK_STATUS_OK) return st;
    }
    return SORNAK_STATUS_OK;
}

// Sentencepiece normalisation: tab, line feed and carriage return become spaces; a few
// compatibility characters become their plain forms. Lenient: malformed bytes pass through.
std::string normalize_sentencepiece(const std::string & text) {
    std::string out;
    out.reserve(text.size());
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    for (size_t i = 0; i < text.size();) {
        const uint8_t lead = byte(i);
        if (lead < 0x80) {
            out += (lead == '\t' || lead == '\n' || lead == '\r') ? ' ' : static_cast<char>(lead);
            ++i;
            continue;
        }
        size_t end = i + 1;
        while (end < text.size() && (byte(end) & 0xC0) == 0x80) ++end;
        const size_t len = end - i;
        // The payload mask follows the number of bytes found: E3 80 80 gives 3, then 0xC0, then
        // 0x3000, the ideographic space, which becomes a plain one.
        uint32_t cp = lead & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
        for (size_t k = i + 1; k < end; ++k) cp = (cp << 6) | (byte(k) & 0x3F);
        if (cp == 0x00A0 || cp == 0x3000)
            out += ' ';
        else if (cp == 0x2026)
            out += "...";
        else if (cp >= 0xFF01 && cp <= 0xFF5E)
            out += static_cast<char>((cp + 0x20) & 0xFF);
        else if (cp >= 0xFB00 && cp <= 0xFB04) {
            static constexpr const char * kLigatures[] = {"ff", "fi", "fl", "ffi", "ffl"};
            // U+FB01 gives index 1, "fi"; the table order must follow the code points.
            out += kLigatures[cp - 0xFB00];
        } else
            out.append(text, i, len);
        i = end;
    }
    return out;
}

std::string collapse_spaces(const std::string & text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Only plain spaces count, which is why normalisation runs first. "  a  b " becomes "a b",
        // with the last space removed after the loop.
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        out += c;
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

}  // namespace

// The output is emptied even when the call then fails.
sornak_status Tokenizer::encode(const std::string & text, std::vector<int32_t> * out) const {
    out->clear();
    if (kind == TokenizerKind::raw_pieces) return encode_raw(*this, text, out);
    return encode_byte_level(*this, text, out);
}

sornak_status Tokenizer::encode_sentencepiece(const std::string & text, std::vector<int32_t> * out, int32_t range_start,
                                              int32_t range_end, bool collapse) const {
    out->clear();
    if (model != "unigram" && model != "bpe") return SORNAK_STATUS_NOT_IMPLEMENTED;
    const auto n_tokens = static_cast<int32_t>(tokens.size());
    const int32_t lo = std::max(range_start, 0);
    // If the start is not below the end, no candidate is collected and every symbol comes out as
    // unknown.
    const int32_t hi = (range_end < 0 || range_end > n_tokens) ? n_tokens : range_end;

    std::string normalized = normalize_sentencepiece(text);
    if (collapse) normalized = collapse_spaces(normalized);
    // Returns before the leading marker is added, so empty text, or only spaces when collapsing,
    // gives no ids at all.
    if (normalized.empty()) return SORNAK_STATUS_OK;

    static const std::string kMarker = "\xE2\x96\x81";  // U+2581, the word marker
    // The text always starts with a word marker, so a first word is matched like one after a
    // space. Without collapsing, a text that begins with a space therefore gets two markers.
    std::vector<std::string> symbols{kMarker};
    for (size_t i = 0; i < normalized.size();) {
        size_t end = i + 1;
        while (end < normalized.size() && (static_cast<uint8_t>(normalized[end]) & 0xC0) == 0x80) ++end;
        symbols.push_back(normalized[i] == ' ' ? kMarker : normalized.substr(i, end - i));
        i = end;
    }

    int32_t unknown = -1;
    std::unordered_map<std::string, int32_t> candidates;
    candidates.reserve(hi > lo ? hi - lo : 0);
    for (int32_t id = lo; id < hi; ++id) {
        // A vocabulary without types counts as all ordinary pieces; the "<unk>" text still
        // identifies the unknown one.
        const int32_t type = static_cast<size_t>(id) < token_types.size() ? token_types[id] : 0;
        if (type == kTokenTypeUnknown || tokens[id] == "<unk>") {
            if (unknown < 0) unknown = id;
            continue;
        }
        // Leaving these pieces out of the candidates means that input which spells a control token
        // cannot produce its id.
        if (type == kTokenTypeControl || tokens[id].empty()) continue;
        // The first entry stays, so a text that occurs twice in the range takes the lower id.
        candidates.emplace(tokens[id], id);
    }
    // The range's own unknown piece goes first, then the configured id. With neither, unmatched
    // symbols could not be expressed and the call fails.
    if (unknown < 0) unknown = unk_id;
    if (unknown < 0) return SORNAK_STATUS_GGUF_LOAD_ERROR;

    // Greedy: merge the adjacent pair whose joined piece has the lowest id, leftmost on ties.
    while (symbols.size() >= 2) {
        size_t best = 0;
        int32_t best_id = -1;
        for (size_t j = 0; j + 1 < symbols.size(); ++j) {
            const auto it = candidates.find(symbols[j] + symbols[j + 1]);
            // The strict comparison keeps the leftmost pair when the same joined piece occurs
            // twice.
            if (it != candidates.end() && (best_id < 0 || it->second < best_id)) {
                best = j;
                best_id = it->second;
            }
        }
        if (best_id < 0) break;
        symbols[best] += symbols[best + 1];
        // Each round scans all pairs again and removes one symbol, so the work grows with the
        // square of the text length.
        symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }

    for (const std::string & s : symbols) {
        const auto it = candidates.find(s);
        // A run of unmatched symbols yields a single unknown id: two unlisted characters in a row
        // give one entry, while a known piece between them gives two.
        if (it != candidates.end() && it->second != unknown)
            out->push_back(it->second);
        else if (out->empty() || out->back() != unknown)
            out->push_back(unknown);
    }
    return SORNAK_STATUS_OK;
}

}  // namespace sornak
