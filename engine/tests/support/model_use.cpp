/*
 * Loads a model file on the CPU and exercises the roles it declares, handing each status to a
 * callback instead of judging it. Loading comes first because roles, features and the
 * architecture's operation tables are read from the loaded model. Speech recognition goes through
 * the public session calls, while the other roles call their tables directly with sessions
 * prepared here. The sessions live inside helper calls, so they are gone before the model they
 * point to is freed.
 */
#include "support/model_use.h"

#include <cmath>
#include <memory>
#include <vector>

#include "model/arch_ops.h"
#include "model/diarize_output.h"
#include "model/model.h"
#include "model/session.h"
#include "support/handles.h"

namespace sornak::test {
namespace {

constexpr int kRate = 16000;

// A tone rising in pitch: every front end sees energy in several bands.
std::vector<float> rising_tone(double seconds) {
    std::vector<float> pcm(static_cast<size_t>(seconds * kRate));
    for (size_t i = 0; i < pcm.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        // The frequency heard is the derivative of the phase, 200 + 200 * t, not the bracket
        // itself: 200 Hz at the start, 400 Hz after 1 s and 6400 Hz after 31 s, still below the
        // 8000 Hz limit of this sample rate.
        pcm[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (200 + 100 * t) * t));
    }
    return pcm;
}

using OnStep = std::function<void(const ModelStep &)>;

void recognise(sornak_model * model, const std::vector<double> & seconds, const OnStep & on_step) {
    sornak_session_params sp;
    sornak_session_params_init(&sp);
    sp.n_threads = 1;
    sornak_session * raw = nullptr;
    const sornak_status st = sornak_session_init(model, &sp, &raw);
    // Takes ownership before the status is looked at, so a session handed out along with an error
    // is released too; a pointer left null needs no release.
    const std::unique_ptr<sornak_session, SessionFree> session(raw);
    on_step({"session", st});
    if (st != SORNAK_STATUS_OK) return;
    // One session serves all lengths, so a later run also checks that the session can be used
    // again.
    for (const double s : seconds) {
        const std::vector<float> pcm = rising_tone(s);
        on_step({"run_" + std::to_string(static_cast<int>(s)) + "s",
                 sornak_run(session.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr)});
    }
    // The runs above pass no parameters, so diarization needs its own run with the toggle on; the
    // first, short length is enough.
    if (model->features & SORNAK_FEATURE_DIARIZATION) {
        sornak_run_params rp;
        sornak_run_params_init(&rp);
        rp.diarize = SORNAK_TOGGLE_ON;
        const std::vector<float> pcm = rising_tone(seconds.front());
        on_step({"run_diarized", sornak_run(session.get(), pcm.data(), static_cast<int>(pcm.size()), &rp)});
    }
}

// session_new is given no model, so the model and thread count have to be set here before the
// session reaches any table function.
template <class Session>
std::unique_ptr<Session> role_session(Session * raw, sornak_model * model) {
    std::unique_ptr<Session> s(raw);
    s->model = model;
    s->n_threads = 1;
    return s;
}

void serve_roles(sornak_model * model, const std::vector<double> & seconds, const OnStep & on_step) {
    const sornak_arch_ops & ops = *model->descriptor;
    // Needs both the role bit and a table; if either is missing the role is skipped and no step is
    // reported.
    if ((model->roles & SORNAK_ROLE_DIARIZE) && ops.diarize_ops) {
        const auto session = role_session(ops.diarize_ops->session_new(), model);
        for (const double s : seconds) {
            const std::vector<float> pcm = rising_tone(s);
            DiarizeOutput out;
            on_step({"diarize",
                     ops.diarize_ops->run(session.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr, &out)});
        }
    }
    if ((model->roles & SORNAK_ROLE_LANGID) && ops.langid_ops) {
        const auto session = role_session(ops.langid_ops->session_new(), model);
        for (const double s : seconds) {
            const std::vector<float> pcm = rising_tone(s);
            std::vector<float> logits;
            on_step({"langid", ops.langid_ops->run(session.get(), pcm.data(), static_cast<int>(pcm.size()), &logits)});
        }
    }
    if ((model->roles & SORNAK_ROLE_VAD) && ops.vad_ops) {
        const auto session = role_session(ops.vad_ops->session_new(), model);
        ops.vad_ops->reset(session.get());
        const int frame = ops.vad_ops->frame_samples(model);
        const std::vector<float> pcm = rising_tone(seconds.front());
        // Counts whole frames only: a frame of 512 samples would split 16000 into 31 frames and
        // leave 128 samples unused. A frame size of zero or less gives no frames, yet the call is
        // still made and reported.
        const int64_t n_frames = frame > 0 ? static_cast<int64_t>(pcm.size()) / frame : 0;
        std::vector<float> probs(static_cast<size_t>(n_frames));
        on_step({"vad", ops.vad_ops->process(session.get(), pcm.data(), n_frames, probs.data())});
    }
}

}  // namespace

void use_model_file(const std::string & path, bool long_audio, const OnStep & on_step) {
    sornak_model_load_params params;
    sornak_model_load_params_init(&params);
    params.backend_request = SORNAK_BACKEND_CPU;
    sornak_model * raw = nullptr;
    const sornak_status st = sornak_model_load_file(path.c_str(), &params, &raw);
    const std::unique_ptr<sornak_model, ModelFree> model(raw);
    on_step({"load", st});
    if (st != SORNAK_STATUS_OK) return;
    std::vector<double> seconds = {1.0};
    if (long_audio) seconds.push_back(31.0);
    if (model->roles & SORNAK_ROLE_ASR) recognise(model.get(), seconds, on_step);
    serve_roles(model.get(), seconds, on_step);
}

}  // namespace sornak::test
