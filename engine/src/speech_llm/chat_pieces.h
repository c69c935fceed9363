// The ChatML pieces of a speech-LLM's vocabulary: the two turn markers, the byte-level line feed
// and the three role names, looked up once at load.
#pragma once

#include <cstdint>

#include "sornak.h"
#include "text/tokenizer.h"

namespace sornak::speech_llm {

struct ChatPieces {
    int32_t im_start = -1;  // "<|im_start|>"
    int32_t im_end = -1;    // "<|im_end|>"
    int32_t newline = -1;   // "Ċ", the byte-level line feed
    int32_t system = -1;
    int32_t user = -1;
    int32_t assistant = -1;
};

// The six ids in that order; the first missing piece stops the look-up with GGUF_LOAD_ERROR,
// logged as "<name>: chat-template piece "<piece>" not in tokenizer".
sornak_status lookup_chat_pieces(const Tokenizer & vocab, const char * name, ChatPieces * ids);

}  // namespace sornak::speech_llm
