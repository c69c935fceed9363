// A model file written by a test and loaded on the CPU through the public load call, with the
// status, the model (freed with the result) and the lines the engine logged meanwhile.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sornak.h"
#include "support/gguf_edits.h"
#include "support/gguf_writer.h"
#include "support/handles.h"
#include "support/log_capture.h"
#include "support/numpy_ref.h"
#include "support/small_session.h"

namespace sornak::test {

template <class Model>
struct LoadedModel {
    sornak_status status = SORNAK_STATUS_OK;
    std::unique_ptr<sornak_model, ModelFree> model;
    std::vector<std::string> log;

    const Model & m() const { return *dynamic_cast<const Model *>(model.get()); }
    bool logged(const std::string & text) const {
        for (const auto & line : log)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
};

// Loads the file at `path` on the CPU through the public entry.
template <class Model>
LoadedModel<Model> load_path(const std::string & path) {
    sornak_model_load_params params;
    sornak_model_load_params_init(&params);
    params.backend_request = SORNAK_BACKEND_CPU;
    LoadedModel<Model> out;
    LogCapture capture;
    sornak_model * model = nullptr;
    out.status = sornak_model_load_file(path.c_str(), &params, &model);
    out.model.reset(model);
    out.log = capture.lines;
    return out;
}

// Writes the file with `write` into a fresh folder under `file_name` and loads it on the CPU.
template <class Model>
LoadedModel<Model> load_written(const std::function<void(GgufWriter &)> & write, const char * file_name) {
    const TempDir dir;
    const std::string path = dir.file(file_name);
    {
        GgufWriter w;
        write(w);
        w.write(path);
    }
    return load_path<Model>(path);
}

// A fixture's file, its keys changed by `keys` after the fixture's own and its tensors by
// `tensors`, loaded on the CPU.
template <class Model, class Fixture>
LoadedModel<Model> load_fixture(const Fixture & f, const char * file_name, const edits::KeyEdit & keys = {},
                                const edits::TensorEdit & tensors = {}) {
    return load_written<Model>(
        [&](GgufWriter & w) {
            f.fill(w, tensors);
            if (keys) keys(w);
        },
        file_name);
}

// A fixture's model loaded on the CPU through the public call, with a small session of the given
// context (small_session).
template <class Model, class Session>
struct FixtureSession {
    std::unique_ptr<sornak_model, ModelFree> model;
    std::unique_ptr<sornak_session, SessionFree> session;
    Session & s() const { return *dynamic_cast<Session *>(session.get()); }
    const Model & m() const { return *dynamic_cast<const Model *>(model.get()); }
};

template <class Model, class Session, class Fixture>
FixtureSession<Model, Session> open_fixture(const Fixture & f, const char * file_name, int32_t n_ctx = 0) {
    LoadedModel<Model> l = load_fixture<Model>(f, file_name);
    EXPECT_EQ(l.status, SORNAK_STATUS_OK);
    FixtureSession<Model, Session> out;
    out.session = small_session(l.model.get(), n_ctx);
    out.model = std::move(l.model);
    return out;
}

}  // namespace sornak::test
