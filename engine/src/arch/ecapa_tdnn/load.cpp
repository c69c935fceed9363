// The ecapa_tdnn load hook: hyper-parameters, label table, front end, weights (Q8_0 kept as F16)
// on the chosen back ends, and the stage-0 weight rearranged for its im2col product.
#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <gguf.h>

#include <cstring>
#include <string>
#include <vector>

#include "arch/ecapa_tdnn/model.h"
#include "arch/ecapa_tdnn/tensor_data.h"
#include "core/gguf_meta.h"
#include "core/log.h"
#include "model/arch_descriptors.h"
#include "model/load_context.h"
#include "model/load_model_timed.h"

namespace sornak::ecapa_tdnn {
namespace {

constexpr const char * kDefaultVariant = "lang-id-voxlingua107-ecapa";
constexpr uint16_t kFeatureLangid = 0x8;

// Codes and names are both required, while aliases may be absent.
sornak_status read_labels(const gguf_context * g, LabelTable * out) {
    std::vector<std::string> codes, names, aliases;
    if (gguf_try_string_array(g, "stt.langid.labels.codes", &codes) != kRead ||
        gguf_try_string_array(g, "stt.langid.labels.names", &names) != kRead)
        return log_load_error(kName, "stt.langid.labels.codes / names missing or not string arrays");
    // Three outcomes are kept apart: a wrong type is an error, a successful read is passed on, and
    // otherwise the parser gets a null pointer in place of the aliases.
    const int got = gguf_try_string_array(g, "stt.langid.labels.aliases", &aliases);
    if (got == kWrongType) return log_load_error(kName, "stt.langid.labels.aliases is not a string array");
    return parse_label_table(&codes, &names, got == kRead ? &aliases : nullptr, kName, out);
}

sornak_status build_frontend(const LoadContext & ctx, const Hparams & hp, std::optional<MelFrontend> * out) {
    MelConfig config = mel_config(hp);
    // One weight for each mel bin and each non-negative frequency bin: 60 mels with n_fft = 400
    // need 60 x 201 = 12060 values. Both factors are widened before they are multiplied.
    const size_t count = static_cast<size_t>(hp.num_mels) * static_cast<size_t>(hp.n_fft / 2 + 1);
    if (read_f32_tensor(ctx.gguf(), &ctx, "frontend.mel_filterbank", count, kName, &config.mel_filterbank) !=
        kReadF32Ok)
        return log_load_error(kName, "frontend.mel_filterbank missing or unreadable (expected %zu f32 values)", count);
    // The configuration is tested once the filter bank is in it and before the front end is
    // constructed, so m.frontend stays empty on a bad file.
    if (const std::string problem = mel_config_problem(config); !problem.empty())
        return log_load_error(kName, "%s", problem.c_str());
    out->emplace(config);
    return SORNAK_STATUS_OK;
}

sornak_status place_weights(const LoadContext & ctx, const sornak_model_load_params & params, Model & m) {
    // The first field asks for no allocation: the context receives tensor descriptions only, and
    // the data is read further down once storage exists. The context belongs to the model and
    // outlives the file handle.
    gguf_init_params open{true, &m.weight_ctx};
    const gguf_context_ptr file(gguf_init_from_file(ctx.path.c_str(), open));
    if (!file) return log_load_error(kName, "failed to reopen \"%s\" for tensor data", ctx.path.c_str());
    sornak_status st = bind_weights(m.weight_ctx, m.hparams, &m.weights);
    if (st != SORNAK_STATUS_OK) return st;
    // Widening has to come before storage is set up, because a tensor's type fixes its byte size:
    // 32 values take 34 bytes as Q8_0 but 64 as F16.
    if (const int widened = retype_q8_0(m.weight_ctx); widened > 0)
        log_message(kLogInfo, "%s: %d Q8_0 weights widened to F16 at load", kName, widened);
    if ((st = select_backends(params.backend_request, params.device, kName, &m.backends)) != SORNAK_STATUS_OK)
        return st;
    m.backend_name = ggml_backend_name(m.backends.primary);
    m.primary_backend = m.backends.primary;
    st = m.storage.map_file(&ctx, file.get(), m.weight_ctx, &m.backends, &params, kName);
    if (st == SORNAK_STATUS_OK) st = read_tensor_data(&ctx, file.get(), m.weight_ctx, &m.storage);
    return st;
}

// Metadata is read and checked before the weights, so a bad key or label table fails before tensor
// data is loaded.
sornak_status load_model(const LoadContext & ctx, const sornak_model_load_params & params, Model & m) {
    m.variant = ctx.variant.empty() ? kDefaultVariant : ctx.variant;
    sornak_status st = load_hparams(ctx.gguf(), &m.hparams);
    if (st == SORNAK_STATUS_OK) st = read_labels(ctx.gguf(), &m.labels);
    if (st != SORNAK_STATUS_OK) return st;
    // The label count sizes the logits of each run, so it is set as soon as the table has been
    // parsed.
    m.hparams.n_labels = static_cast<int32_t>(m.labels.codes.size());
    if ((st = build_frontend(ctx, m.hparams, &m.frontend)) != SORNAK_STATUS_OK) return st;
    if ((st = place_weights(ctx, params, m)) != SORNAK_STATUS_OK) return st;
    // This step reads the stage-0 weight back from its back end, so it can only follow
    // place_weights.
    if ((st = build_im2col_weight(&m)) != SORNAK_STATUS_OK) {
        log_message(kLogError, "%s: derived weight allocation failed", kName);
        return st;
    }
    m.roles = SORNAK_ROLE_LANGID;
    m.features |= kFeatureLangid;
    return SORNAK_STATUS_OK;
}

}  // namespace

Model::Model() { descriptor = &arch_ops; }

sornak_status build_im2col_weight(Model * m) {
    const Hparams & hp = m->hparams;
    const ggml_tensor * w = m->weights.stage0.weight;
    // The context holds descriptions only, so a few tensor overheads are enough; the values live
    // in the buffer allocated below.
    m->derived.ctx = ggml_init({4 * ggml_tensor_overhead(), nullptr, true});
    if (!m->derived.ctx) return SORNAK_STATUS_OUT_OF_MEMORY;
    const int64_t N = hp.num_mels, H = hp.block_channels(), K = hp.kernel_sizes[0], R = hp.im2col_width();
    ggml_tensor * t = ggml_new_tensor_2d(m->derived.ctx, w->type, R, H);
    ggml_set_name(t, "blk.0.conv.weight.im2col");
    m->derived.buffer = ggml_backend_alloc_ctx_tensors(m->derived.ctx, m->backends.primary);
    if (!m->derived.buffer) return SORNAK_STATUS_OUT_OF_MEMORY;
    ggml_backend_buffer_set_usage(m->derived.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    // Taking the type size as bytes per value requires an unquantised type, such as F16 with 2
    // bytes. A run is the N values of one tap for one output channel.
    const size_t element = ggml_type_size(w->type), run = static_cast<size_t>(N) * element;
    std::vector<uint8_t> taps(ggml_nbytes(w)), rows(ggml_nbytes(t), 0);
    // The rearranging is done in host memory, since the weight may sit on a device that the CPU
    // cannot address. The rows start at zero, which leaves the columns past K x N without effect
    // on the product.
    ggml_backend_tensor_get(w, taps.data(), 0, taps.size());
    for (int64_t o = 0; o < H; ++o) {
        for (int64_t q = 0; q < K; ++q) {
            // The source is ordered by tap, then output channel; the target puts all taps of one
            // channel in one row. With N = 60, H = 1024 and R = 320, tap 1 of channel 2 moves from
            // run 1026 to value 2 x 320 + 60 = 700. This order has to match the columns written by
            // build_im2col_input.
            std::memcpy(rows.data() + static_cast<size_t>(o * R + q * N) * element,
                        taps.data() + static_cast<size_t>(q * H + o) * run, run);
        }
    }
    ggml_backend_tensor_set(t, rows.data(), 0, rows.size());
    m->weights.stage0_im2col = t;
    return SORNAK_STATUS_OK;
}

sornak_status load(const LoadContext * ctx, const sornak_model_load_params * params, sornak_model ** out) {
    return load_model_timed<Model>(ctx, params, out, load_model);
}

}  // namespace sornak::ecapa_tdnn
