/*
 * Runs a load's opening steps in a fixed order: the architecture's capabilities and an empty
 * language list go in first, so that the file's own flags and lists can replace them, and the
 * vocabulary comes last.
 */
#include "model/load_head.h"

#include "model/gguf_meta.h"

namespace sornak {

sornak_status load_head(const LoadContext & ctx, const char * default_variant,
                        const std::function<void()> & set_capabilities, sornak_model & m, Tokenizer & vocab) {
    const gguf_context * meta = ctx.gguf();
    m.variant = ctx.variant.empty() ? default_variant : ctx.variant;
    m.backend_name.clear();
    set_capabilities();
    m.set_languages({});
    sornak_status st = read_capability_flags(meta, &m.caps);
    if (st == SORNAK_STATUS_OK) st = read_language_lists(meta, &m);
    if (st == SORNAK_STATUS_OK) st = vocab.load(meta);
    return st;
}

}  // namespace sornak
