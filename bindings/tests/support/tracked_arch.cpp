/*
 * Registry loads of this architecture reach tracked_load, which reads the test's choices from the
 * live TrackedArch through g_arch and puts them on a new scripted model. The constructor sets
 * g_arch and clears the script before it registers, and the destructor unregisters before it
 * clears g_arch, so a load through the registry finds its owner. The call log belongs to the
 * script, so it stays readable after the TrackedArch is gone, until the next one resets it.
 */
#include "support/tracked_arch.h"

#include <algorithm>
#include <stdexcept>

#include "model/load_context.h"
#include "model/registry.h"
#include "support/gguf_writer.h"

namespace sornak_bind::test {
namespace {

using sornak::test::script;

TrackedArch * g_arch = nullptr;

struct TrackedModel : sornak::test::ScriptedModel {
    ~TrackedModel() override {
        // Runs before the base destructor. A model may outlive its TrackedArch; its release is
        // then still logged, but no thread is recorded.
        script().calls.push_back("model_free");
        if (g_arch) g_arch->model_freed_on = std::this_thread::get_id();
    }
};

sornak_status tracked_load(const sornak::LoadContext *, const sornak_model_load_params * params, sornak_model ** out) {
    if (g_arch->load_check) {
        sornak_model_load_params defaults;
        sornak_model_load_params_init(&defaults);
        // Status 0 converts to false, so a refusal returns before the model is allocated and
        // leaves *out untouched.
        if (const sornak_status refused = g_arch->load_check(params ? *params : defaults)) return refused;
    }
    auto * model = new TrackedModel;
    *out = model;
    // The scripted hooks take the model as their own.
    model->descriptor = &sornak::test::kScriptedArch;
    model->caps.sample_rate = 16000;
    model->caps.timestamps = SORNAK_TIMESTAMPS_SEGMENT;
    model->set_languages(g_arch->languages);
    model->backend_name = g_arch->backend_name;
    model->features = g_arch->features;
    return SORNAK_STATUS_OK;
}

// Built on first use, after the scripted descriptor it copies.
const sornak_arch_ops & tracked_arch() {
    // One static object, so that unregistering passes the same address as registering did.
    static const sornak_arch_ops ops = [] {
        sornak_arch_ops o = sornak::test::kScriptedArch;
        o.name = "bind_test";
        o.load = tracked_load;
        return o;
    }();
    return ops;
}

}  // namespace

TrackedArch::TrackedArch() {
    // Thrown before g_arch changes; no destructor runs for the failed object, so the first one
    // stays registered.
    if (g_arch) throw std::logic_error("one TrackedArch at a time");
    g_arch = this;
    script() = {};
    sornak::testing::register_test_arch(&tracked_arch());
}

TrackedArch::~TrackedArch() {
    sornak::testing::unregister_test_arch(&tracked_arch());
    g_arch = nullptr;
}

std::filesystem::path TrackedArch::write_model(const std::filesystem::path & dir) const {
    sornak::test::GgufWriter w;
    w.str("general.architecture", tracked_arch().name);
    const std::filesystem::path path = dir / "tracked.gguf";
    w.write(path.string());
    return path;
}

std::vector<std::string> scripted_calls() { return script().calls; }

std::vector<std::string> releases() {
    std::vector<std::string> out;
    for (const std::string & call : script().calls)
        if (call == "session_free" || call == "model_free") out.push_back(call);
    return out;
}

}  // namespace sornak_bind::test
