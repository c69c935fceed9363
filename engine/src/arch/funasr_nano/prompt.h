// The chat prompt of funasr_nano: a system turn, a user turn holding the optional hot-word list
// and the Chinese instruction (naming the language when the caller gives one, asking for no text
// normalisation when inverse text normalisation is off), the audio placeholders, and the opening
// of the assistant turn. Only the prompt's own literals may hold chat markers: the caller's text
// (hot words, language) is always encoded as plain text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "arch/funasr_nano/model.h"
#include "sornak.h"
#include "speech_llm/audio_prompt.h"
#include "text/prompting.h"

namespace sornak::funasr_nano {

// Literals of the prompt.
inline constexpr const char * kSystemAndUserOpening =
    "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n";
inline constexpr const char * kHotWordHeader =
    "请结合上下文信息，更加准确地完成语音转写任务。如果没有相关信息，我们会留空。\n\n\n**上下文信息：**"
    "\n\n\n热词列表：[";
inline constexpr const char * kHotWordSeparator = ", ";
inline constexpr const char * kHotWordClosing = "]\n";
inline constexpr const char * kInstructionWithLanguage = "语音转写成";
inline constexpr const char * kInstruction = "语音转写";
inline constexpr const char * kNoNormalisation = "，不进行文本规整";
inline constexpr const char * kInstructionEnd = "：";
inline constexpr const char * kUserClosingAndAssistant = "<|im_end|>\n<|im_start|>assistant\n";

// The placeholder id the prefill replaces by adaptor rows.
constexpr int32_t kAudioPlaceholder = 0;

// itn OFF: false; ON: true; DEFAULT (or no parameters): whether the variant normalises by itself.
bool default_itn(const FunAsrNanoModel & m, const sornak_run_params * params);

// Audio tokens of T feature frames: (T − 1) / 8 + 1 with the low frame rate, else T.
int32_t audio_token_count(int32_t n_frames, bool low_frame_rate);

// The hot-word text of the run's vocabulary within `budget` tokens (below 0 counts as 0): the
// header, the longest leading run of terms that fits joined by ", ", the closing; empty when no
// term is kept. Dropped terms are logged with `tag`. `out` also gets the kept text's ids.
sornak_status build_vocabulary_text(const Tokenizer & tok, const sornak_run_params * params, int32_t budget,
                                    const char * tag, PromptTokens * out);

// A span of prompt text: the prompt's literals may hold chat markers, caller text never does.
struct PromptText {
    std::string_view text;
    bool literal = true;
};

// The texts in order: every "<|im_start|>" / "<|im_end|>" inside a literal becomes its marker id,
// everything between markers (caller text included) is encoded as one plain text. The encoder's
// status on failure.
sornak_status tokenize_chat(const Tokenizer & tok, const ChatPieces & chat, const std::vector<PromptText> & texts,
                            std::vector<int32_t> * out);

// The whole prompt with `n_audio` placeholders; `language` may be null or empty.
sornak_status build_prompt(const Tokenizer & tok, const ChatPieces & chat, const std::string & hot_words,
                           const char * language, bool itn, int32_t n_audio, speech_llm::AudioPrompt * out);

}  // namespace sornak::funasr_nano
