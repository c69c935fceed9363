/*
 * Turns caller text into token ids and fits them into a budget. The vocabulary terms, joined into
 * one text, and the free prompt both pass through encode_user_text, which looks for control tokens
 * before the tokenizer encodes anything. build_prompt_tokens encodes both in full, then shortens
 * the context and, if that is not enough, searches for the number of leading terms that fits. The
 * first status other than OK is returned at once.
 */
#include "text/prompting.h"

#include <algorithm>
#include <cstdio>

#include "core/log.h"

namespace sornak {
namespace {

// Longest "<…>" or "[…]" span that can name a control token.
constexpr size_t kMaxControlSpan = 48;

bool is_trimmed_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The bar form of tags such as <|en|> or <|endoftext|>.
bool has_bar_form(std::string_view span) { return span.size() >= 4 && span[1] == '|' && span[span.size() - 2] == '|'; }

}  // namespace

std::vector<std::string> collect_vocabulary_terms(const sornak_run_params * params) {
    std::vector<std::string> terms;
    if (!params || !params->vocabulary || params->n_vocabulary <= 0) return terms;
    terms.reserve(static_cast<size_t>(params->n_vocabulary));
    for (int32_t i = 0; i < params->n_vocabulary; ++i) {
        const char * term = params->vocabulary[i];
        // The bytes are copied, so the result does not depend on the caller's array afterwards.
        if (term && *term) terms.emplace_back(term);
    }
    return terms;
}

std::string trim_whitespace(std::string_view text) {
    // For text of whitespace alone begin reaches end, the second loop does not run, and the result
    // is empty.
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && is_trimmed_space(text[begin])) ++begin;
    while (end > begin && is_trimmed_space(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

sornak_status reject_control_tokens(const Tokenizer & tok, std::string_view text, const char * name) {
    // Every opening byte gets its own test, also inside a span that was no token: in "<<|en|>" the
    // first "<" yields "<<|en|>", the second yields "<|en|>".
    for (size_t open = 0; open < text.size(); ++open) {
        const char c = text[open];
        if (c != '<' && c != '[') continue;
        // Only the first closing byte counts; a span longer than the limit is never a token, so
        // the search stops there and the walk stays linear.
        const std::string_view window = text.substr(open + 1, kMaxControlSpan - 1);
        // The window holds at most 47 bytes after the opening one, which keeps the span within 48.
        // It is empty when the opening byte is the last of the text.
        const size_t close = window.find(c == '<' ? '>' : ']');
        if (close == std::string_view::npos) continue;
        // close counts from the byte after the opening one, hence the 2: for "<a>" it is 1 and the
        // span has 3 bytes.
        const std::string span(text.substr(open, close + 2));
        const int32_t id = tok.find(span);
        if (id < 0) continue;
        // Being in the vocabulary is not enough to be refused: a piece such as "[a]" passes unless
        // one of these tests holds. The bar form is refused whatever type the tokenizer gives it.
        if (has_bar_form(span) || id == tok.bos_id || id == tok.eos_id || tok.is_control(id)) {
            log_message(
                kLogError,
                "%s contains the control token \"%s\" (id %d); control tokens are not accepted in prompting text", name,
                span.c_str(), id);
            return SORNAK_STATUS_INVALID_ARGUMENT;
        }
    }
    return SORNAK_STATUS_OK;
}

sornak_status encode_user_text(const Tokenizer & tok, std::string_view text, std::vector<int32_t> * out,
                               const char * name) {
    const sornak_status st = reject_control_tokens(tok, text, name);
    if (st != SORNAK_STATUS_OK) return st;
    // Reached only after the check, so a rejected text leaves *out as it was.
    out->clear();
    if (text.empty()) return SORNAK_STATUS_OK;
    return tok.encode(std::string(text), out);
}

std::string join_vocabulary_terms(const VocabJoiner & joiner, const std::vector<std::string> & terms, size_t n) {
    n = std::min(n, terms.size());
    // Returns before the prefix is added, so no terms means no text at all.
    if (n == 0) return {};
    std::string joined = joiner.prefix;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) joined += joiner.separator;
        joined += terms[i];
    }
    joined += joiner.suffix;
    return joined;
}

sornak_status encode_vocabulary_terms(const Tokenizer & tok, const VocabJoiner & joiner,
                                      const std::vector<std::string> & terms, size_t n, std::vector<int32_t> * out) {
    out->clear();
    if (n == 0) return SORNAK_STATUS_OK;
    // The check runs on the joined text, so it also covers the joiner's own strings and spans that
    // arise across terms.
    return encode_user_text(tok, join_vocabulary_terms(joiner, terms, n), out, "vocabulary");
}

sornak_status build_prompt_tokens(const Tokenizer & tok, const std::vector<std::string> & terms,
                                  const VocabJoiner & joiner, std::string_view prompt, int32_t budget,
                                  const char * caller, PromptTokens * out) {
    *out = PromptTokens{};
    const size_t n_terms = terms.size();
    // A failure on the prompt further down returns with vocab_ids already filled; *out is meant
    // for use only with an OK status.
    sornak_status st = encode_vocabulary_terms(tok, joiner, terms, n_terms, &out->vocab_ids);
    if (st != SORNAK_STATUS_OK) return st;
    st = encode_user_text(tok, prompt, &out->context_ids, "prompt");
    if (st != SORNAK_STATUS_OK) return st;

    const size_t limit = budget < 0 ? 0 : static_cast<size_t>(budget);
    const size_t c = out->vocab_ids.size();
    const size_t n = out->context_ids.size();
    size_t kept_terms = n_terms;
    if (c + n > limit) {
        // The context gives way first, keeping its last tokens.
        const size_t kept_context = c > limit ? 0 : std::min(n, limit - c);
        // Removes tokens from the front. With a limit of 100, 70 vocabulary tokens and 50 context
        // tokens, 30 are kept and the first 20 go.
        out->context_ids.erase(out->context_ids.begin(), out->context_ids.end() - static_cast<ptrdiff_t>(kept_context));

        if (c > limit) {
            // Longest leading run of terms that fits: `lo` terms are known to fit, `hi` not.
            size_t lo = 0;
            // All terms together were just measured as too long, and zero terms give no ids, so
            // both bounds hold from the start.
            size_t hi = n_terms;
            std::vector<int32_t> probe;
            // With five terms of which two fit: mid 2 sets lo to 2, mid 3 sets hi to 3, and the
            // search ends with 2. It relies on more terms not taking fewer tokens.
            while (hi - lo > 1) {
                const size_t mid = lo + (hi - lo) / 2;
                st = encode_vocabulary_terms(tok, joiner, terms, mid, &probe);
                if (st != SORNAK_STATUS_OK) return st;
                (probe.size() <= limit ? lo : hi) = mid;
            }
            kept_terms = lo;
            // The last probe may have been a count that did not fit, so the kept terms are encoded
            // again. The context stays empty even if this leaves room.
            st = encode_vocabulary_terms(tok, joiner, terms, kept_terms, &out->vocab_ids);
            if (st != SORNAK_STATUS_OK) return st;
        }

        char dropped[96] = "";
        char cut[96] = "";
        if (kept_terms < n_terms)
            std::snprintf(dropped, sizeof dropped, "dropped %zu of %zu vocabulary terms", n_terms - kept_terms,
                          n_terms);
        if (kept_context < n)
            std::snprintf(cut, sizeof cut, "kept the last %zu of %zu context tokens", kept_context, n);
        // At least one of the two parts is filled whenever the budget was exceeded; the semicolon
        // appears when both are.
        log_message(kLogWarning, "%s: %s%s%s (prompt budget: %zu tokens)", caller, dropped,
                    dropped[0] && cut[0] ? "; " : "", cut, limit);
    }
    out->kept_terms = kept_terms;
    // Joined after the cut, so the text matches vocab_ids.
    out->vocab_text = join_vocabulary_terms(joiner, terms, kept_terms);
    return SORNAK_STATUS_OK;
}

}  // namespace sornak
