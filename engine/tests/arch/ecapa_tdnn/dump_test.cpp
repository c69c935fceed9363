// The run's dumps under SORNAK_DUMP_DIR (read once per process, so the run happens in a process
// of its own): the features and every named stage of the network, each against the numpy stage
// of the same file and samples, and the logits equal to those of a run without dumps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arch/ecapa_tdnn/model.h"
#include "support/backend.h"
#include "support/ecapa_fixture.h"
#include "support/files.h"
#include "support/isolated.h"
#include "support/loaded_model.h"
#include "support/numpy_ref.h"

namespace sornak::ecapa_tdnn {
namespace {

constexpr const char * kRef = SORNAK_TEST_PYTHON_DIR "/ecapa_tdnn_ref.py";
constexpr int kSamples = 3200;  // 21 frames

std::vector<float> samples() { return test::random_values(kSamples, 23, 0.5f); }

// Loads the model on the CPU and identifies the samples' language.
sornak_status identify(const std::string & path, std::vector<float> * logits) {
    test::register_test_backends();
    const auto l = test::load_path<Model>(path);
    if (l.status != SORNAK_STATUS_OK) return l.status;
    std::unique_ptr<sornak_langid_session> session(langid_ops.session_new());
    session->model = l.model.get();
    session->n_threads = 1;
    const std::vector<float> pcm = samples();
    return langid_ops.run(session.get(), pcm.data(), kSamples, logits);
}

TEST(EcapaDump, DISABLED_Probe) {
    const char * path = std::getenv("SORNAK_TEST_LANGID_MODEL");
    if (!path) std::_Exit(2);
    std::vector<float> logits;
    std::_Exit(static_cast<int>(identify(path, &logits)));
}

TEST(EcapaDump, EveryStageAsTheReferenceComputesIt) {
    const test::TempDir dir, dumps;
    const test::EcapaFixture f;
    const std::string path = dir.file("lid.gguf");
    f.write(path);
    const test::IsolatedResult r = test::run_test_afresh(
        {{"SORNAK_DUMP_DIR", dumps.path().string()}, {"SORNAK_TEST_LANGID_MODEL", path}}, "EcapaDump.DISABLED_Probe");
    ASSERT_EQ(r.exit_code, 0) << r.output;

    std::map<std::string, test::Array> in;
    for (const auto & t : f.tensors()) {
        test::Array a;
        for (auto it = t.ne.rbegin(); it != t.ne.rend(); ++it) a.shape.push_back(*it);
        a.data = f.values(t);
        in[t.name] = std::move(a);
    }
    in["pcm"] = test::Array{{kSamples}, samples()};
    // Dumps are in ggml order, the reference's (channels, time) arrays transposed.
    const auto ref = test::run_numpy(
        "hp = dict(kernel_sizes=[5,3,3,3,1], dilations=[1,2,3,4,1], asp_eps=1e-12, slope=0.01, num_mels=8,\n"
        "          n_fft=512, win_length=400, hop_length=160, pad_mode='reflect', window='hann_periodic',\n"
        "          normalize='per_feature', log_floor=1e-6, top_db=80.0)\n"
        "feats = ref.features(inputs, hp, inputs['pcm'])\n"
        "o = ref.network(inputs, hp, feats)\n"
        "outputs['fe.mel'] = feats.T\n"
        "outputs['enc.blk.0.out'] = o['blk0'].T\n"
        "outputs['enc.blk.1.tdnn1.out'] = o['blk1']['tdnn1'].T\n"
        "outputs['enc.blk.1.res2.out'] = o['blk1']['res2'].T\n"
        "outputs['enc.blk.1.se.out'] = o['blk1']['se'].T\n"
        "for i in (1, 2, 3): outputs['enc.blk.%d.out' % i] = o['blk%d' % i]['out'].T\n"
        "outputs['enc.mfa.out'] = o['mfa'].T\n"
        "outputs['enc.asp.attn_logits'] = o['attn_logits'].T\n"
        "outputs['enc.asp.out'] = o['pooled']\n"
        "outputs['enc.emb'] = o['emb']\n"
        "outputs['cls.hidden'] = o['hidden']\n"
        "outputs['cls.logits_raw'] = o['logits']\n",
        in, kRef);
    ASSERT_EQ(ref.size(), 14u);
    for (const auto & [name, want] : ref) {
        SCOPED_TRACE(name);
        const std::vector<float> got = test::read_f32(dumps.path() / (name + ".f32"));
        test::expect_close(got, want.data, 2e-3f, 2e-3f, name);
    }
    EXPECT_NE(test::read_file(dumps.path() / "cls.hidden.json").find("\"stage\": \"classifier\""), std::string::npos);
    EXPECT_NE(test::read_file(dumps.path() / "enc.mfa.out.json").find("\"shape\": [21, 48]"), std::string::npos);

    std::vector<float> plain;
    ASSERT_EQ(identify(path, &plain), SORNAK_STATUS_OK);
    EXPECT_EQ(test::read_f32(dumps.path() / "cls.logits_raw.f32"), plain);
}

}  // namespace
}  // namespace sornak::ecapa_tdnn
