/*
 * Resolves strings to ids through a table pairing each with the field it fills; an id is stored
 * before it is tested, so a failure leaves its field negative and the later fields untouched.
 */
#include "speech_llm/chat_pieces.h"

#include <utility>

#include "core/log.h"

namespace sornak::speech_llm {

sornak_status lookup_chat_pieces(const Tokenizer & vocab, const char * name, ChatPieces * ids) {
    const std::pair<const char *, int32_t *> pieces[] = {
        {"<|im_start|>", &ids->im_start}, {"<|im_end|>", &ids->im_end}, {"Ċ", &ids->newline},
        {"system", &ids->system},         {"user", &ids->user},         {"assistant", &ids->assistant}};
    for (const auto & [piece, id] : pieces) {
        *id = vocab.find(piece);
        if (*id < 0) return log_load_error(name, "chat-template piece \"%s\" not in tokenizer", piece);
    }
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::speech_llm
