// The load hook every architecture shares: argument checks, the default load parameters when the
// caller gave none, and the load time; the architecture's own part fills a fresh model.
#pragma once

#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <ggml.h>
#include <gguf.h>

#include <memory>

#include "backend/device_select.h"
#include "model/load_context.h"
#include "model/load_steps.h"
#include "model/model.h"
#include "model/model_with_weights.h"
#include "model/weights.h"
#include "sornak.h"

namespace sornak {

template <class Model>
using FillModel = sornak_status (*)(const LoadContext & ctx, const sornak_model_load_params & params, Model & model);

template <class Model>
sornak_status load_model_timed(const LoadContext * ctx, const sornak_model_load_params * params, sornak_model ** out,
                               FillModel<Model> fill) {
    if (!ctx || !ctx->gguf() || !out) return SORNAK_STATUS_INVALID_ARGUMENT;
    const int64_t start_us = ggml_time_us();
    sornak_model_load_params defaults;
    sornak_model_load_params_init(&defaults);
    auto model = std::make_unique<Model>();
    const sornak_status st = fill(*ctx, params ? *params : defaults, *model);
    if (st != SORNAK_STATUS_OK) return st;
    model->load_us = ggml_time_us() - start_us;
    *out = model.release();
    return SORNAK_STATUS_OK;
}

// The weights half of a load: the file opened again with its tensor table (metadata only) into
// the model's weight_ctx, `bind` (status(ggml_context *)) checking and taking the tensors, the
// model's back ends chosen (their primary becoming the model's) and the weights stored on them.
// 4 when the file cannot be reopened; otherwise the first failing step's status.
template <class Bind>
sornak_status load_weights(const LoadContext & ctx, const sornak_model_load_params & params, const char * name,
                           ModelWithWeights & model, Bind bind) {
    gguf_init_params open{true, &model.weight_ctx};
    const gguf_context_ptr file(gguf_init_from_file(ctx.path.c_str(), open));
    if (!file) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    const sornak_status st = bind(model.weight_ctx);
    return st == SORNAK_STATUS_OK ? place_weights(ctx, params, name, file.get(), model) : st;
}

}  // namespace sornak
