/*
 * Finds the descriptor for an architecture name and checks that a loaded model can serve the roles
 * it claims. Lookup walks the constant built-in table without a lock, then the list that tests
 * fill, under its mutex; a test descriptor that reuses a built-in name is therefore never found.
 * The list holds bare pointers, so a descriptor must stay alive while it is registered.
 */
#include "model/registry.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/log.h"
#include "model/arch_descriptors.h"
#include "model/model.h"

namespace sornak {
namespace {

// Lookup order; the first equal name wins.
const sornak_arch_ops * const kBuiltin[] = {
    &parakeet::arch_ops,     &cohere::arch_ops,
    &canary::arch_ops,       &qwen3_asr::arch_ops,
    &voxtral::arch_ops,      &voxtral_realtime::arch_ops,
    &canary_qwen::arch_ops,  &whisper::arch_ops,
    &moonshine::arch_ops,    &moonshine_streaming::arch_ops,
    &sensevoice::arch_ops,   &funasr_nano::arch_ops,
    &gigaam::arch_ops,       &granite::arch_ops,
    &granite_nar::arch_ops,  &medasr::arch_ops,
    &moss::arch_ops,         &sortformer::arch_ops,
    &granite5_ctc::arch_ops, &ecapa_tdnn::arch_ops,
    &silero_vad::arch_ops,
};

std::mutex g_test_mutex;
std::vector<const sornak_arch_ops *> g_test_archs;

// A new role needs its bit here and a branch of its own in check_model_roles; without the bit,
// models that set it are refused as unknown.
constexpr uint32_t kAllRoles = SORNAK_ROLE_ASR | SORNAK_ROLE_DIARIZE | SORNAK_ROLE_LANGID | SORNAK_ROLE_VAD;

}  // namespace

std::span<const sornak_arch_ops * const> builtin_arch_ops() { return kBuiltin; }

const sornak_arch_ops * find_arch_ops(const char * name) {
    if (!name) return nullptr;
    for (const sornak_arch_ops * ops : kBuiltin)
        if (std::strcmp(ops->name, name) == 0) return ops;
    // The lock covers the search only. The returned pointer is used after it is released, so a
    // test must keep its descriptor alive for as long as a lookup or a model may use it.
    std::lock_guard<std::mutex> lock(g_test_mutex);
    for (const sornak_arch_ops * ops : g_test_archs)
        if (std::strcmp(ops->name, name) == 0) return ops;
    return nullptr;
}

sornak_status check_model_roles(sornak_model * model) {
    if (!model || !model->descriptor) return SORNAK_STATUS_NOT_IMPLEMENTED;
    const sornak_arch_ops & ops = *model->descriptor;
    const bool asr_hooks = ops.init_context && ops.run;
    // Fills in only an empty mask: a model that declares VAD alone does not gain ASR by having
    // both hooks.
    if (model->roles == 0 && asr_hooks) model->roles = SORNAK_ROLE_ASR;
    const uint32_t roles = model->roles;

    // The first fault found is the one logged: a model claiming DIARIZE and VAD with neither table
    // is reported for DIARIZE. Zero is tested on its own because it would pass every later test.
    const char * reason = nullptr;
    if (roles == 0)
        reason = "serves no role";
    else if (roles & ~kAllRoles)
        reason = "sets an unknown role bit";
    else if ((roles & SORNAK_ROLE_ASR) && !asr_hooks)
        reason = "sets the ASR role without init_context / run hooks";
    else if ((roles & SORNAK_ROLE_DIARIZE) && !ops.diarize_ops)
        reason = "sets the DIARIZE role without a diarize ops table";
    else if ((roles & SORNAK_ROLE_LANGID) && !ops.langid_ops)
        reason = "sets the LANGID role without a langid ops table";
    else if ((roles & SORNAK_ROLE_VAD) && !ops.vad_ops)
        reason = "sets the VAD role without a vad ops table";
    if (!reason) return SORNAK_STATUS_OK;
    log_message(kLogError, "sornak_model_load_file: arch '%s' %s (roles 0x%x)", ops.name ? ops.name : "(unknown)",
                reason, roles);
    return SORNAK_STATUS_NOT_IMPLEMENTED;
}

namespace testing {

void register_test_arch(const sornak_arch_ops * ops) {
    std::lock_guard<std::mutex> lock(g_test_mutex);
    // A null entry would break the lookup, which reads ops->name; a pointer already listed is not
    // added twice.
    if (ops && std::find(g_test_archs.begin(), g_test_archs.end(), ops) == g_test_archs.end())
        g_test_archs.push_back(ops);
}

void unregister_test_arch(const sornak_arch_ops * ops) {
    std::lock_guard<std::mutex> lock(g_test_mutex);
    std::erase(g_test_archs, ops);
}

}  // namespace testing
}  // namespace sornak
