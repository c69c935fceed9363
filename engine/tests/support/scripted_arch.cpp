/*
 * Implements the hooks of a scripted architecture. The init, validate and run hooks log their name
 * in the one shared ArchScript, act on its fields, then return the scripted status or throw. A
 * model is reached by registering the ops table, writing a tiny GGUF file that names it and
 * loading that file through the public call. The script is process-wide state, so a test must
 * reset it before the calls it wants to inspect.
 */
#include "support/scripted_arch.h"

#include <cstdio>
#include <new>
#include <stdexcept>

#include "model/load_context.h"
#include "model/registry.h"
#include "support/gguf_writer.h"
#include "support/numpy_ref.h"

namespace sornak::test {
namespace {

sornak_status scripted_load(const LoadContext * ctx, const sornak_model_load_params *, sornak_model ** out) {
    auto * model = new ScriptedModel;
    *out = model;
    // scripted_init compares this pointer and refuses a model that carries another one.
    model->descriptor = &kScriptedArch;
    model->variant = ctx->variant;
    model->caps.sample_rate = 16000;
    model->caps.timestamps = SORNAK_TIMESTAMPS_SEGMENT;
    model->load_us = 1500;
    return SORNAK_STATUS_OK;
}

sornak_status scripted_init(sornak_model * model, const sornak_session_params * params, sornak_session ** out) {
    ArchScript & s = script();
    // Logged before the descriptor check, so a refused or throwing call still shows in the log.
    s.calls.push_back("init_context");
    s.session_params = *params;
    if (model->descriptor != &kScriptedArch) return SORNAK_STATUS_INVALID_ARGUMENT;
    auto * session = new ScriptedSession;
    session->model = model;
    session->n_threads = params->n_threads;
    session->kv_type = params->kv_type;
    *out = session;
    // Thrown only once *out holds the session, so a test can tell whether the caller frees it: the
    // destructor then logs "session_free".
    throw_as(s.init_throw);
    return s.init_status;
}

sornak_status scripted_validate(sornak_session *, const sornak_run_params *) {
    ArchScript & s = script();
    s.calls.push_back("validate_run");
    throw_as(s.validate_throw);
    return s.validate_status;
}

sornak_status scripted_run(sornak_session * session, const float * pcm, int n, const sornak_run_params * params) {
    ArchScript & s = script();
    s.calls.push_back("run");
    s.run_params = *params;
    // A custom hook replaces the rest: no result is filled, and run_throw and run_status are
    // ignored. The call and its parameters are already recorded.
    if (s.run) return s.run(session, pcm, n, params);
    fill_result(session, s.run_text);
    throw_as(s.run_throw);
    return s.run_status;
}

bool scripted_ext(const sornak_model *, int kind, uint32_t tag) {
    // A tag of 0 is refused too, because accepted_tag 0 means none.
    return kind == SORNAK_EXT_KIND_RUN && script().accepted_tag != 0 && tag == script().accepted_tag;
}

}  // namespace

void throw_as(Throw what) {
    switch (what) {
        case Throw::none:
            return;
        case Throw::bad_alloc:
            throw std::bad_alloc();
        case Throw::runtime:
            throw std::runtime_error("scripted failure");
        case Throw::other:
            // An int does not derive from std::exception, so a handler for that type misses it and
            // a catch-all is needed.
            throw 42;
    }
}

ArchScript & script() {
    static ArchScript s;
    return s;
}

// A session freed after a reset logs into the new script.
ScriptedSession::~ScriptedSession() { script().calls.push_back("session_free"); }

void ScriptedSession::end_run() { script().calls.push_back("end_run"); }

const sornak_arch_ops kScriptedArch{.name = "sornak_test_scripted",
                                    .load = scripted_load,
                                    .init_context = scripted_init,
                                    .run = scripted_run,
                                    .ext_supported = scripted_ext,
                                    .validate_run = scripted_validate};

void fill_result(sornak_session * session, const std::string & text) {
    session->text = text;
    session->raw_text = "raw " + text;
    session->language = "en";
    session->timestamp_kind = SORNAK_TIMESTAMPS_SEGMENT;
    // The times join up, 0 to 40 and 40 to 90, inside one segment of 0 to 90. The pieces stay "he"
    // and "llo" whatever `text` is.
    session->tokens = {{11, "he", 0.5f, 0, 40, 0, 0}, {12, "llo", 0.25f, 40, 90, 0, 1}};
    session->words = {{"he", 0, 40, 0, 0, 1}, {"llo", 40, 90, 0, 1, 1}};
    session->segments = {{text, 0, 90, 0, 2, 0, 2, 1}};
    session->speaker_segments = {{0, 90, 1, 0.75f}};
    session->frontend_us = 2000;
    session->encode_us = 3000;
    session->decode_us = 4500;
    session->has_result = 1;
}

ModelPtr load_scripted_model() {
    // The static's initialiser runs once per process, so loading many models registers the table
    // once.
    static const bool registered = [] {
        testing::register_test_arch(&kScriptedArch);
        return true;
    }();
    (void)registered;
    TempDir dir;
    GgufWriter w;
    w.str("general.architecture", kScriptedArch.name).str("stt.variant", "scripted-v1");
    const std::string path = dir.file("scripted.gguf");
    w.write(path);
    sornak_model * model = nullptr;
    if (sornak_model_load_file(path.c_str(), nullptr, &model) != SORNAK_STATUS_OK)
        throw std::runtime_error("the scripted model did not load");
    return ModelPtr(static_cast<ScriptedModel *>(model));
}

}  // namespace sornak::test
