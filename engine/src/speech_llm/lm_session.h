// How a speech-LLM session opens: the caller's threads and cache element type, its context when
// the parameter record is recent enough to carry one, the flash flags (SORNAK_NO_FLASH turns both
// off) and the single-sequence cache its runs start from.
#pragma once

#include <ggml-backend.h>

#include <cstdint>
#include <memory>

#include "core/switches.h"
#include "graph/causal_lm.h"
#include "model/arch_ops.h"
#include "model/model.h"
#include "model/session.h"
#include "sornak.h"

namespace sornak::speech_llm {

// A cache of `rows` positions on `backend`; OUT_OF_MEMORY, logged as "<label> init_context: KV
// cache allocation failed (n_ctx=<rows>, …) — out of memory.", when it cannot be made.
sornak_status init_session_cache(KvCache * kv, ggml_backend_t backend, int32_t rows, int32_t n_kv_heads,
                                 int32_t head_dim, int32_t n_layers, int32_t kv_type, const char * label);

// The session of a `Model` made by `ops`: INVALID_ARGUMENT for a model of another architecture.
// `encoder_flash` is the encoder's flag before the environment is read.
template <class Session, class Model>
sornak_status open_session(sornak_model * model, const sornak_arch_ops & ops, const sornak_session_params * params,
                           int32_t rows, bool encoder_flash, const char * label, sornak_session ** out) {
    if (!model || model->descriptor != &ops || !out) return SORNAK_STATUS_INVALID_ARGUMENT;
    const auto * m = dynamic_cast<const Model *>(model);
    if (!m) return SORNAK_STATUS_INVALID_ARGUMENT;
    auto session = std::make_unique<Session>();
    session->model = model;
    session->take_params(params);
    session->flash_encoder = encoder_flash;
    session->flash_decoder = true;
    apply_flash_env(&session->flash_encoder, &session->flash_decoder);
    const auto & hp = m->hparams;
    const sornak_status st = init_session_cache(&session->kv, m->backends.primary, rows, hp.n_kv_heads, hp.head_dim,
                                                hp.dec_n_layers, session->kv_type == SORNAK_KV_F32 ? 0 : 1, label);
    if (st != SORNAK_STATUS_OK) return st;
    *out = session.release();
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::speech_llm
