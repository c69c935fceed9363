/*
 * Connects a test's ScriptedArch object to the engine's table of architecture hooks. The
 * constructor publishes the object through a file-wide pointer and registers the table; the engine
 * then finds the hooks by the architecture name that write_model puts in the file. The hooks build
 * models and sessions from the object's fields and pass each run to its script, and the
 * destructors of those models and sessions report back to it. Models should therefore be loaded
 * and run only while the object exists.
 */
#include "support/scripted_arch.h"

#include <stdexcept>

#include "model/arch_ops.h"
#include "model/model.h"
#include "model/registry.h"
#include "model/session.h"
#include "support/gguf_writer.h"

namespace sornak_bind::test {
namespace {

constexpr const char * kArchName = "bind_test";
// The hooks are plain functions with no argument for the test object, so they reach it through
// this pointer; it is null when no ScriptedArch exists.
ScriptedArch * g_arch = nullptr;

struct ScriptedModel : sornak_model {
    ~ScriptedModel() override {
        // The check lets a model that outlives the ScriptedArch be destroyed without a record.
        if (g_arch) g_arch->note_release("model");
    }
};

struct ScriptedSession : sornak_session {
    ~ScriptedSession() override {
        if (g_arch) g_arch->note_release("session");
    }
};

// Declared ahead because the table needs the functions and load needs the table's address.
sornak_status load(const sornak::LoadContext *, const sornak_model_load_params *, sornak_model ** out);
sornak_status init_context(sornak_model * model, const sornak_session_params *, sornak_session ** out);
sornak_status run(sornak_session * session, const float * pcm, int n, const sornak_run_params * params);

const sornak_arch_ops kOps{.name = kArchName, .load = load, .init_context = init_context, .run = run};

sornak_status load(const sornak::LoadContext *, const sornak_model_load_params *, sornak_model ** out) {
    auto * model = new ScriptedModel;
    model->descriptor = &kOps;
    // Fields are read at load time, so changing them later affects only models loaded afterwards.
    model->set_languages(g_arch->languages);
    model->caps.sample_rate = g_arch->sample_rate;
    model->backend_name = g_arch->backend_name;
    *out = model;
    return SORNAK_STATUS_OK;
}

sornak_status init_context(sornak_model * model, const sornak_session_params *, sornak_session ** out) {
    auto * session = new ScriptedSession;
    session->model = model;
    *out = session;
    return SORNAK_STATUS_OK;
}

sornak_status run(sornak_session * session, const float * pcm, int n, const sornak_run_params * params) {
    return g_arch->run(session, std::span<const float>(pcm, static_cast<size_t>(n)), *params);
}

}  // namespace

ScriptedArch::ScriptedArch() {
    // Throwing here leaves the first object's pointer and registration untouched, as no destructor
    // runs for an object whose constructor failed.
    if (g_arch) throw std::logic_error("one ScriptedArch at a time");
    g_arch = this;
    run = [](sornak_session * session, std::span<const float>, const sornak_run_params &) {
        set_result_text(session, "scripted");
        return SORNAK_STATUS_OK;
    };
    sornak::testing::register_test_arch(&kOps);
}

ScriptedArch::~ScriptedArch() {
    // Unregistered before the pointer is cleared, so a new load cannot find hooks that would use a
    // null pointer.
    sornak::testing::unregister_test_arch(&kOps);
    g_arch = nullptr;
}

std::filesystem::path ScriptedArch::write_model(const std::filesystem::path & dir) const {
    sornak::test::GgufWriter w;
    w.str("general.architecture", kArchName);
    const std::filesystem::path path = dir / "scripted.gguf";
    w.write(path.string());
    return path;
}

std::vector<ScriptedArch::Release> ScriptedArch::releases() const {
    std::lock_guard lock(mutex_);
    return releases_;
}

void ScriptedArch::note_release(const char * what) {
    std::lock_guard lock(mutex_);
    // Records the thread doing the freeing, which may not be the test's own; hence the lock.
    releases_.push_back({what, std::this_thread::get_id()});
}

void set_result_text(sornak_session * session, const std::string & text) {
    session->clear_result();
    sornak::SegmentEntry segment;
    segment.text = text;
    session->segments.push_back(segment);
    session->text = text;
    session->raw_text = text;
    session->has_result = 1;
}

}  // namespace sornak_bind::test
