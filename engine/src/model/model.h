// The base of every architecture's model: what the core reads and writes for all of them (the
// descriptor, roles, names, capability image, feature mask, decoding budget and load time).
// A model is immutable after load and shared read-only by its sessions.
#pragma once

#include <ggml-backend.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "model/arch_ops.h"
#include "sornak.h"

// Feature-mask bits the core reads (bits 0 to 3 are set by architectures and read by nothing).
enum sornak_feature : uint16_t {
    SORNAK_FEATURE_PNC = 0x10,
    SORNAK_FEATURE_ITN = 0x20,
    SORNAK_FEATURE_DIARIZATION = 0x40,
    SORNAK_FEATURE_VOCABULARY = 0x80,
    SORNAK_FEATURE_CONTEXT_PROMPT = 0x100,
    SORNAK_FEATURE_INSTRUCT = 0x200,
    SORNAK_FEATURE_TRANSCRIPT_PREFIX = 0x400,
};

namespace sornak {
struct Tokenizer;

// The decoder geometry of architectures whose text comes from an autoregressive decoder, written
// by their load hooks when it is known; zero (not filled) otherwise. Runs read
// ms_per_encoder_frame to size their generation budget.
struct ContextBudget {
    uint8_t filled = 0;
    uint8_t second_flag = 0;               // 1 for canary and cohere_asr
    int32_t decoder_context = 0;           // the decoder's maximum position count
    int32_t reserved_positions = 0;        // positions a run needs besides the generated text
    int32_t min_generation_budget = 0;     // the smallest generation budget a run grants
    double ms_per_encoder_frame = 0.0;     // subsampling x hop length x 1000 / sample rate
    int64_t kv_elements_per_position = 0;  // 2 x layers x key/value width
};

}  // namespace sornak

struct sornak_model {
    sornak_model();
    virtual ~sornak_model();
    sornak_model(const sornak_model &) = delete;
    sornak_model & operator=(const sornak_model &) = delete;

    // The model's tokenizer; null for architectures that produce no text.
    virtual const sornak::Tokenizer * tokenizer() const { return nullptr; }

    const sornak_arch_ops * descriptor = nullptr;    // static; never freed
    uint32_t roles = 0;                              // sornak_role bits; 0 until the role check
    std::string variant;                             // stt.variant, or the architecture's default
    std::map<std::string, std::string> string_keys;  // every string-valued metadata key
    std::string backend_name;                        // the primary back end's name
    ggml_backend_t primary_backend = nullptr;        // owned by ModelWithWeights::backends
    // What sornak_model_get_capabilities copies out; struct_size is not read. Its language
    // pointers point into the lists below, so only the setters change them.
    sornak_capabilities caps{};
    uint16_t features = 0;  // sornak_feature bits
    sornak::ContextBudget budget;
    int64_t load_us = 0;  // from the load hook's start to its success

    std::vector<std::string> languages;              // general.languages
    std::vector<const char *> language_ptrs;         // one per entry of languages
    std::vector<std::string> target_languages;       // stt.translation.target_languages
    std::vector<const char *> target_language_ptrs;  // one per entry of target_languages
    std::vector<std::string> translation_pairs;      // stt.translation.pairs, "src>tgt"

    // Each replaces its list and points the capability image at it (null when it is empty).
    void set_languages(std::vector<std::string> list);
    void set_target_languages(std::vector<std::string> list);
    void set_translation_pairs(std::vector<std::string> list);

    // True when no pairs are declared; false for a null or empty code; otherwise whether
    // source + ">" + target is one of the pairs.
    bool supports_pair(const char * source, const char * target) const;
};
