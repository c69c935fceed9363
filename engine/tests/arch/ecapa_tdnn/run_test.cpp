// Language identification through the descriptor's table: one logit per label in code order
// against the numpy network of the same file and samples, whatever the storage types and
// geometry; the refusals (too short, aborted, front end) that leave the logits alone; and runs
// that do not depend on earlier ones.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "arch/ecapa_tdnn/model.h"
#include "support/ecapa_fixture.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"
#include "support/numpy_ref.h"

namespace sornak::ecapa_tdnn {
namespace {

// The directory macro is a string literal, so the compiler joins it with the file name. The
// script's functions are reached as ref in the Python text below.
constexpr const char * kRef = SORNAK_TEST_PYTHON_DIR "/ecapa_tdnn_ref.py";

using Loaded = test::LoadedModel<Model>;

Loaded load(const test::EcapaFixture & f) {
    return test::load_written<Model>([&](test::GgufWriter & w) { f.fill(w); }, "lid.gguf");
}

// Drives one session the way a caller does, through the table of the model's descriptor. The
// session keeps a plain pointer to the model, so the loaded model must outlive it; the tests get
// this by declaring the model first, as locals are destroyed in reverse order.
struct LangidSession {
    std::unique_ptr<sornak_langid_session> session;
    const sornak_langid_ops * ops;

    explicit LangidSession(const sornak_model * model) : ops(model->descriptor->langid_ops) {
        session.reset(ops->session_new());
        // The session's field is a non-const pointer while the tests hold their models as const,
        // hence the cast.
        session->model = const_cast<sornak_model *>(model);
        // Graphs of many small nodes: more threads would mostly wait on each other in a busy test run.
        session->n_threads = 1;
    }
    sornak_status run(const std::vector<float> & pcm, std::vector<float> * logits) {
        return ops->run(session.get(), pcm.data(), static_cast<int>(pcm.size()), logits);
    }
};

std::string python_list(const std::vector<int32_t> & v) {
    std::ostringstream s;
    s << "[";
    // The comma after the last element is valid in a Python list, so no special case is needed:
    // {5, 3} becomes [5,3,].
    for (int32_t x : v) s << x << ",";
    s << "]";
    return s.str();
}

// The numpy logits of each fixture's stored weights for its samples, all in one run of the script.
std::vector<std::vector<float>> reference_logits(
    const std::vector<std::pair<test::EcapaFixture, std::vector<float>>> & runs) {
    std::map<std::string, test::Array> in;
    std::ostringstream script;
    script << "hps = []\n";
    for (size_t i = 0; i < runs.size(); ++i) {
        const auto & [f, pcm] = runs[i];
        // The underscore ends the number, so that selecting the names that start with "c1_" does
        // not also pick up those of "c10_".
        const std::string prefix = "c" + std::to_string(i) + "_";
        for (const test::FixtureTensor & t : f.tensors()) {
            test::Array a;
            // ggml lists the fastest dimension first and numpy the slowest, so the shape is
            // reversed and the data stays as it is: ne {8, 16, 5} becomes (5, 16, 8).
            for (auto it = t.ne.rbegin(); it != t.ne.rend(); ++it) a.shape.push_back(*it);
            // The reference gets the values as stored, after any rounding to F16 or Q8_0, so
            // storage loss does not count as an error of the network.
            a.data = f.stored_values(t);
            in[prefix + t.name] = std::move(a);
        }
        in[prefix + "pcm"] = test::Array{{static_cast<int64_t>(pcm.size())}, pcm};
        script << "hps.append(dict(kernel_sizes=" << python_list(f.kernel_sizes)
               << ", dilations=" << python_list(f.dilations) << ", asp_eps=" << f.asp_eps << ", slope=" << f.leaky_slope
               << ", num_mels=" << f.num_mels << ", n_fft=" << f.n_fft << ", win_length=" << f.win_length
               << ", hop_length=" << f.hop_length << ", pad_mode='" << f.pad_mode << "', window='" << f.window
               << "', normalize='" << f.normalize << "', log_floor=" << f.log_clamp_min << ", top_db=" << f.top_db
               << "))\n";
    }
    // Each run picks its tensors by prefix and strips it, so the reference network sees plain
    // tensor names. The result is filed under the run's number.
    script << "for i, hp in enumerate(hps):\n"
              "    p = 'c%d_' % i\n"
              "    w = {k[len(p):]: v for k, v in inputs.items() if k.startswith(p)}\n"
              "    outputs[str(i)] = ref.network(w, hp, ref.features(w, hp, w['pcm']))['logits']\n";
    const auto out = test::run_numpy(script.str(), in, kRef);
    std::vector<std::vector<float>> logits;
    // Results are looked up by number because a map of strings sorts "10" before "2"; walking it
    // in order could pair logits with the wrong fixture.
    for (size_t i = 0; i < runs.size(); ++i) logits.push_back(out.at(std::to_string(i)).data);
    return logits;
}

TEST(EcapaRun, OneLogitPerLabelAsTheReferenceNetworkGives) {
    struct Case {
        const char * label;
        std::function<void(test::EcapaFixture &)> setup;
        int samples;
        float tol;
    };
    // With padded frames and a hop of 160, n samples give 1 + n / 160 frames, so 640 samples make
    // 5. That is the least the default dilations allow, since the last block mirrors 4 frames. The
    // quantized case has a wider tolerance than the others, and the case with long kernels lies
    // between.
    const Case cases[] = {
        // Sharp attention, so the weighted statistics differ from the plain ones, and a classifier
        // that spreads the logits over several units.
        {"107 labels",
         [](test::EcapaFixture & f) {
             f.numbered_labels(107);
             f.gains = {
                 {"asp.attn.weight", 8.0f}, {"fc.weight", 4.0f}, {"cls.l1.weight", 4.0f}, {"cls.out.weight", 4.0f}};
         },
         4000, 1e-4f},
        {"five frames, the shortest that runs", [](test::EcapaFixture &) {}, 640, 1e-4f},
        {"F16 kernels, Q8_0 matrices kept as F16",
         [](test::EcapaFixture & f) {
             // Q8_0 stores 32 values to a block, which rows of 32 channels fill exactly.
             f.channels = 32;
             f.conv_type = GGML_TYPE_F16;
             f.matrix_type = GGML_TYPE_Q8_0;
         },
         3200, 3e-3f},
        {"unpadded frames, symmetric window, no normalisation, other kernels",
         [](test::EcapaFixture & f) {
             f.pad_mode = "none";
             f.window = "hann_symmetric";
             f.normalize = "none";
             // A kernel of 1 at stage 2 has no neighbours to read, so its half field is 0 and its
             // padding is empty, while stage 0 mirrors 2 x (3 - 1) / 2 = 2 frames.
             f.kernel_sizes = {3, 5, 1, 3, 1};
             f.dilations = {2, 1, 1, 3, 1};
         },
         3600, 1e-4f},
        // Seven branches of 41 taps in each block: over 3,000 nodes, more than a usual graph holds.
        {"branch kernels of 41 taps",
         [](test::EcapaFixture & f) {
             // Each block mirrors (41 - 1) / 2 = 20 frames, and 3200 samples give 21, just enough
             // to run.
             f.kernel_sizes = {5, 41, 41, 41, 1};
             f.dilations = {1, 1, 1, 1, 1};
         },
         3200, 1e-3f},
    };
    std::vector<std::pair<test::EcapaFixture, std::vector<float>>> runs;
    for (const Case & c : cases) {
        test::EcapaFixture f;
        c.setup(f);
        runs.emplace_back(f, test::random_values(static_cast<size_t>(c.samples), 17, 0.5f));
    }
    // The references for all cases are computed before the first model is loaded, which is why the
    // fixtures and samples are kept in runs instead of being made inside the loop below.
    const std::vector<std::vector<float>> want = reference_logits(runs);
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].label);
        const auto & [f, pcm] = runs[i];
        const Loaded l = load(f);
        ASSERT_EQ(l.status, SORNAK_STATUS_OK);
        ASSERT_EQ(l.m().labels.codes, f.codes);
        LangidSession s(l.model.get());
        std::vector<float> logits(3, 9.0f);  // another size: resized
        ASSERT_EQ(s.run(pcm, &logits), SORNAK_STATUS_OK);
        ASSERT_EQ(logits.size(), f.codes.size());
        test::expect_close(logits, want[i], cases[i].tol, cases[i].tol, "logits");
        EXPECT_GT(s.session->encode_us, 0);
    }
}

TEST(EcapaRun, RefusalsLeaveTheLogitsAndTheNextRunAlone) {
    const test::EcapaFixture f;  // half receptive fields 2, 2, 3 and 4 frames
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    // The clean logits come from a session of their own and are what each session must reproduce
    // after its refusal.
    const std::vector<float> pcm = test::random_values(3200, 5, 0.5f);
    std::vector<float> clean;
    ASSERT_EQ(LangidSession(l.model.get()).run(pcm, &clean), SORNAK_STATUS_OK);

    // The abort callback is a plain function pointer, which a lambda with captures cannot become.
    // A static can be used without capturing and is reset for each case.
    static int calls;
    struct Case {
        const char * label;
        int samples;
        int (*abort)(void *);
        sornak_status status;
        const char * message;  // null: none
        bool after_front_end;
    };
    // 480 samples give 4 frames, one fewer than mirroring 4 needs. The callback is asked before
    // the front end and again after it, so returning 1 from the second call on stops the run with
    // the frames already computed. Half an FFT is 256 samples, more than the 200 of the last case.
    const Case cases[] = {
        {"four frames", 480, nullptr, SORNAK_STATUS_INPUT_TOO_SHORT,
         "ecapa_tdnn run: T=4 is too short for reflect padding 4", true},
        {"abort at once", 3200, [](void *) { return 1; }, SORNAK_STATUS_ABORTED, nullptr, false},
        {"abort after the front end", 3200, [](void *) { return ++calls >= 2 ? 1 : 0; }, SORNAK_STATUS_ABORTED, nullptr,
         true},
        {"fewer samples than half an FFT", 200, nullptr, SORNAK_STATUS_INVALID_ARGUMENT, nullptr, false},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.label);
        LangidSession s(l.model.get());
        calls = 0;
        s.session->abort_callback = c.abort;
        // Two marker values of the wrong count: any resize, clear or write by a refused run would
        // show.
        std::vector<float> logits = {7.0f, 8.0f};
        test::LogCapture log;
        const std::vector<float> audio(pcm.begin(), pcm.begin() + c.samples);
        EXPECT_EQ(s.run(audio, &logits), c.status);
        EXPECT_EQ(logits, (std::vector<float>{7.0f, 8.0f}));
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << c.message;
        }
        EXPECT_EQ(s.session->aborted != 0, c.status == SORNAK_STATUS_ABORTED);
        // The frames kept in the session tell how far the run came. Cases refused before or within
        // the front end leave them empty, the others leave them filled.
        EXPECT_EQ(!static_cast<Session &>(*s.session).frames.empty(), c.after_front_end);

        // The same session then runs as a fresh one would.
        s.session->abort_callback = nullptr;
        ASSERT_EQ(s.run(pcm, &logits), SORNAK_STATUS_OK);
        // Exact equality, not closeness: frames or buffers left by the refused run must have no
        // influence at all.
        EXPECT_EQ(logits, clean);
        EXPECT_EQ(s.session->aborted, 0);
    }
}

TEST(EcapaRun, AHugeDilationMakesAnyUtteranceTooShort) {
    // 2^30 x (3 - 1) / 2 frames on each side: the product 2^31 does not fit 32 bits.
    test::EcapaFixture f;
    // Loading only asks for a positive dilation, so this file is accepted and the run has to
    // refuse it. In 32 bits the product would typically wrap to a negative number, and a negative
    // half field would pass for shorter than 21 frames.
    f.dilations = {1, 2, 3, 1 << 30, 1};
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    LangidSession s(l.model.get());
    std::vector<float> logits;
    test::LogCapture log;
    EXPECT_EQ(s.run(test::random_values(3200, 5, 0.5f), &logits), SORNAK_STATUS_INPUT_TOO_SHORT);
    EXPECT_TRUE(log.contains("ecapa_tdnn run: T=21 is too short for reflect padding 1073741824"));
    EXPECT_TRUE(logits.empty());
}

TEST(EcapaRun, RepeatedRunsAndSessionsAgree) {
    const test::EcapaFixture f;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const std::vector<float> a = test::random_values(3200, 8, 0.5f), b = test::random_values(6400, 9, 0.5f);
    // The longer input of 41 frames runs between two runs of the 21-frame one, so the session has
    // to grow and then shrink. Anything remembered from the longer run would change the repeated
    // result.
    LangidSession s(l.model.get()), other(l.model.get());
    std::vector<float> first, longer, again, elsewhere;
    ASSERT_EQ(s.run(a, &first), SORNAK_STATUS_OK);
    ASSERT_EQ(s.run(b, &longer), SORNAK_STATUS_OK);
    ASSERT_EQ(s.run(a, &again), SORNAK_STATUS_OK);
    other.session->n_threads = 2;
    ASSERT_EQ(other.run(a, &elsewhere), SORNAK_STATUS_OK);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, longer);
    // Splitting work over two threads may change the order of floating-point sums, so this
    // comparison has a tolerance, while the repeated run on one thread must match exactly.
    test::expect_close(elsewhere, first, 1e-5f, 1e-5f, "two threads");
}

TEST(EcapaRun, RefusesSessionsOfOtherModelsAndMissingArguments) {
    const Loaded l = load(test::EcapaFixture{});
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const std::vector<float> pcm(3200, 0.1f);
    std::vector<float> logits;
    LangidSession none(l.model.get());
    // A session that was never tied to a model must be refused before the model is used.
    none.session->model = nullptr;
    EXPECT_EQ(none.run(pcm, &logits), SORNAK_STATUS_INVALID_ARGUMENT);
    LangidSession s(l.model.get());
    // Each call leaves out just one argument, so that no refusal can be credited to another check.
    EXPECT_EQ(s.ops->run(s.session.get(), nullptr, 3200, &logits), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(s.ops->run(s.session.get(), pcm.data(), 3200, nullptr), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(s.ops->run(nullptr, pcm.data(), 3200, &logits), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(s.ops->labels(nullptr), nullptr);
}

}  // namespace
}  // namespace sornak::ecapa_tdnn
