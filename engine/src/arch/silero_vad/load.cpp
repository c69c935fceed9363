// The GGUF load hook, and the back ends and weight storage both file forms share.
#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <gguf.h>

#include "arch/silero_vad/model.h"
#include "core/log.h"
#include "model/arch_descriptors.h"
#include "model/load_context.h"
#include "model/load_model_timed.h"

namespace sornak::silero_vad {
namespace {

// Stands in when the load context carries no variant name.
constexpr const char * kDefaultVariant = "silero-vad-v6.2";

sornak_status load_into(const LoadContext & ctx, const sornak_model_load_params & params, Model & m) {
    m.descriptor = &arch_ops;
    m.variant = ctx.variant.empty() ? kDefaultVariant : ctx.variant;
    // The hyper-parameters come first because bind_weights takes its expected shapes from them.
    sornak_status st = load_hparams(ctx.gguf(), &m.hparams);
    if (st != SORNAK_STATUS_OK) return st;
    // The arguments are no_alloc and the context to create: weight_ctx receives tensor descriptors
    // from the file without their data.
    const gguf_context_ptr file(gguf_init_from_file(ctx.path.c_str(), {true, &m.weight_ctx}));
    if (!file) {
        log_message(kLogError, "%s: failed to reopen \"%s\" for tensor data", kName, ctx.path.c_str());
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    // The order matters from here: names and shapes are checked before a back end is chosen,
    // storage must exist before data is loaded into it, and the derived weights need that data.
    if ((st = bind_weights(m.weight_ctx, m.hparams, &m.weights)) != SORNAK_STATUS_OK) return st;
    if ((st = attach_backends(&m, &params, &ctx, file.get())) != SORNAK_STATUS_OK) return st;
    if ((st = load_tensor_data(&ctx, file.get(), m.weight_ctx, kName, &m.storage)) != SORNAK_STATUS_OK) return st;
    if ((st = build_derived_weights(&m)) != SORNAK_STATUS_OK) {
        log_message(kLogError, "%s: derived weight allocation failed", kName);
        return st;
    }
    m.roles = SORNAK_ROLE_VAD;
    m.features |= kFeatureVad;
    return SORNAK_STATUS_OK;
}

}  // namespace

// Sets the descriptor for load_legacy_bin, whose own load_into does not. The caller owns the
// result.
Model * new_model() {
    auto * m = new Model();
    m->descriptor = &arch_ops;
    return m;
}

sornak_status load(const LoadContext * ctx, const sornak_model_load_params * params, sornak_model ** out) {
    return load_model_timed<Model>(ctx, params, out, load_into);
}

sornak_status attach_backends(Model * m, const sornak_model_load_params * params, const LoadContext * ctx,
                              const gguf_context * gguf) {
    // Null params mean the library defaults. The local copy lives until the function returns, so
    // the reference below stays valid.
    sornak_model_load_params defaults;
    sornak_model_load_params_init(&defaults);
    const sornak_model_load_params & p = params ? *params : defaults;
    // The detector is small enough that a GPU only adds transfer latency: it takes one when asked.
    const uint32_t request =
        p.backend_request == SORNAK_BACKEND_AUTO && !p.device ? uint32_t{SORNAK_BACKEND_CPU} : p.backend_request;
    sornak_status st = select_backends(request, p.device, kName, &m->backends);
    if (st != SORNAK_STATUS_OK) return st;
    m->backend_name = ggml_backend_name(m->backends.primary);
    m->primary_backend = m->backends.primary;
    // The choice hangs on gguf alone: load_into passes one and follows with load_tensor_data,
    // while the legacy loader passes null and copies the values itself.
    if (gguf) return m->storage.map_file(ctx, gguf, m->weight_ctx, &m->backends, &p, kName);
    return m->storage.allocate(m->weight_ctx, &m->backends, kName);
}

}  // namespace sornak::silero_vad
