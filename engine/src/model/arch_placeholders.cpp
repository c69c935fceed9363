// Descriptors of the architectures whose families are not built into this engine yet: each has
// its name and a load hook that refuses the file as an unsupported architecture. A family that is
// built defines its own descriptor in its folder and drops its line here.
#include "core/log.h"
#include "model/arch_descriptors.h"
#include "model/load_context.h"

namespace sornak {
namespace {

sornak_status not_built(const LoadContext * ctx, const sornak_model_load_params *, sornak_model **) {
    log_message(kLogError, "%s: unsupported architecture (not built into this engine)",
                ctx ? ctx->architecture.c_str() : "(unknown)");
    return SORNAK_STATUS_UNSUPPORTED_ARCHITECTURE;
}

constexpr sornak_arch_ops placeholder(const char * name) { return sornak_arch_ops{.name = name, .load = not_built}; }

}  // namespace

// clang-format off
namespace voxtral_realtime { const sornak_arch_ops arch_ops = placeholder("voxtral_realtime"); }
// clang-format on

}  // namespace sornak
