// The load hook every architecture shares: argument checks, the default load parameters when the
// caller gave none, and the load time; the architecture's own part fills a fresh model.
#pragma once

#include <ggml.h>

#include <memory>

#include "model/load_context.h"
#include "model/model.h"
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

}  // namespace sornak
