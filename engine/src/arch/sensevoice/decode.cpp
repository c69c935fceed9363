// Greedy CTC over the encoder's rows and the tags the prefix rows make the model emit first.
#include <cmath>
#include <cstring>
#include <string>

#include "arch/sensevoice/model.h"
#include "core/clock.h"
#include "decode/ctc_greedy.h"
#include "decode/whole_text_result.h"

namespace sornak::sensevoice {
namespace {

// Drops at most one space, so two leading spaces leave one.
std::string without_leading_space(std::string text) {
    if (!text.empty() && text.front() == ' ') text.erase(0, 1);
    return text;
}

bool is_auto(const char * language) { return !language || !*language || std::strcmp(language, "auto") == 0; }

// The language a tag piece "<|xx|>" names, when it is one this model detects.
std::string tagged_language(const std::string & piece) {
    // Five characters are the four marker characters plus at least one of code, and testing the
    // size first keeps size() - 2 from wrapping. "<|en|>" has six, so substr(2, 2) gives "en";
    // "<||>" is rejected.
    if (piece.size() < 5 || piece.compare(0, 2, "<|") != 0 || piece.compare(piece.size() - 2, 2, "|>") != 0) return {};
    const std::string code = piece.substr(2, piece.size() - 4);
    for (const char * known : {"zh", "en", "yue", "ja", "ko"})
        if (code == known) return code;
    return {};
}

}  // namespace

void decode_ctc(SenseVoiceSession & s, const SenseVoiceModel & m, const sornak_run_params * params,
                const float * log_probs, int32_t rows, int32_t classes, const char * language, int n_samples) {
    const int64_t t0 = now_us();
    const Tokenizer & vocab = m.vocab;
    s.ids.clear();
    // No token has id -1, so the first row never counts as a repeat.
    int32_t prev = -1;
    for (int32_t r = 0; r < rows; ++r) {
        const int32_t id =
            classes < 2 ? 0 : argmax_first(log_probs + static_cast<size_t>(r) * static_cast<size_t>(classes), classes);
        // Id 0 is the CTC blank. It is dropped but still stored in prev, so it separates true
        // repeats: rows 5 5 0 5 keep 5 5, while 5 5 5 keep one 5.
        if (id != prev && id != 0) s.ids.push_back(id);
        prev = id;
    }
    // Leaves before any token or segment is stored; the time is still recorded.
    if (s.ids.empty()) {
        s.decode_us = now_us() - t0;
        return;
    }
    // Only the first kept id is examined, and a control token that names no known language sets an
    // empty string.
    if (is_auto(language) && vocab.is_control(s.ids.front())) {
        const int32_t first = s.ids.front();
        s.language = tagged_language(without_leading_space(vocab.decode(&first, 1)));
    }
    std::vector<int32_t> text_ids;
    const bool keep = params && params->keep_special_tokens;
    for (const int32_t id : s.ids) {
        TokenEntry t;
        t.id = id;
        t.text = vocab.piece(id);
        t.word = -1;
        s.tokens.push_back(std::move(t));
        if (keep || !vocab.is_control(id)) text_ids.push_back(id);
    }
    std::string text = without_leading_space(vocab.decode(text_ids.data(), static_cast<int32_t>(text_ids.size())));
    std::string raw = vocab.decode(s.ids.data(), static_cast<int32_t>(s.ids.size()));
    // 24000 samples at 16000 Hz end at 1500 ms; a rate that is not positive gives 0 and avoids the
    // division.
    const int64_t end_ms =
        m.hparams.sample_rate > 0 ? std::llround(static_cast<double>(n_samples) * 1000.0 / m.hparams.sample_rate) : 0;
    store_whole_text(s, std::move(text), std::move(raw), end_ms);
    // Must follow store_whole_text, because back() needs the segment it adds.
    s.segments.back().n_tokens = static_cast<int32_t>(s.tokens.size());
    s.decode_us = now_us() - t0;
}

}  // namespace sornak::sensevoice
