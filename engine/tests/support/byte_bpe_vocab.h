// A byte-level ("gpt2") tokenizer for synthetic model files, as the speech-LLM families store
// theirs: the 256 byte pieces at their byte values (in the byte-level spelling, "Ċ" for a line
// feed, "Ġ" for a space), then the named pieces in order. Words given to `add_word` become
// single pieces through a chain of merges (every prefix a piece of its own), so the encoder of
// the file turns them into one id; control pieces ("<|im_start|>") are typed as control tokens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/gguf_writer.h"

namespace sornak::test {

class ByteBpeVocab {
  public:
    // A plain piece (no merges lead to it); its id.
    int32_t add(const std::string & piece);
    // A control piece; its id.
    int32_t add_control(const std::string & piece);
    // `word` in the byte-level spelling (a leading "Ġ" for a leading space) and every prefix of
    // it, with the merges that join them; the word's id.
    int32_t add_word(const std::string & word);
    // Which control piece is the end of text (tokenizer.ggml.eos_token_id).
    void set_eos(const std::string & piece) { eos_ = piece; }
    // Which control piece begins a text (tokenizer.ggml.bos_token_id); none unless set.
    void set_bos(const std::string & piece) { bos_ = piece; }

    // The id of a piece; throws when the vocabulary has none.
    int32_t id(std::string_view piece) const;
    int32_t size() const { return static_cast<int32_t>(pieces_.size()); }
    const std::vector<std::string> & pieces() const { return pieces_; }
    // The byte-level spelling of UTF-8 text ("a b" → "aĠb").
    static std::string spelled(std::string_view text);

    // The tokenizer.ggml.* keys: model "gpt2", pre "qwen2", tokens, token types, merges, eos and
    // bos when set.
    void fill(GgufWriter & w) const;

  private:
    std::vector<std::string> pieces_ = bytes();
    std::vector<int32_t> types_ = std::vector<int32_t>(256, 1);
    std::vector<std::string> merges_;
    std::string eos_;
    std::string bos_;

    static std::vector<std::string> bytes();
};

}  // namespace sornak::test
