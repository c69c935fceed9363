// Runs with SORNAK_DUMP_DIR set (read once per process, so the runs go in a process started
// afresh): the dump-mode graph gives the same encoder output, and the taps land under their names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "arch/gigaam/loaded_gigaam.h"
#include "debug/dump.h"
#include "model/arch_descriptors.h"
#include "support/files.h"
#include "support/isolated.h"

namespace sornak::test {
namespace {

GigaamFixture dump_fixture(GigaamHeadKind head) {
    GigaamFixture f;
    f.head = head;
    f.n_layers = 2;
    return f;
}

const std::vector<float> & dump_audio() {
    static const std::vector<float> pcm = noise(12000, 5);
    return pcm;
}

const char * stage_of(GigaamHeadKind head) { return head == GigaamHeadKind::kCtc ? "ctc_" : "rnnt_"; }

// For each head, under its own file-name prefix: a single run and a batch of two.
TEST(GigaamDump, DISABLED_Probe) {
    dump_init();
    for (const GigaamHeadKind head : {GigaamHeadKind::kRnnt, GigaamHeadKind::kCtc}) {
        const LoadedGigaam g(dump_fixture(head));
        if (!g.ok()) std::_Exit(2);
        dump_push_stage(stage_of(head));
        const std::vector<float> & pcm = dump_audio();
        if (g.run(pcm) != SORNAK_STATUS_OK) std::_Exit(3);
        const std::string text = g.session->text;
        const float * ptrs[] = {pcm.data(), pcm.data()};
        const int counts[] = {static_cast<int>(pcm.size()), 8000};
        if (gigaam::arch_ops.run_batch(g.session.get(), ptrs, counts, 2, nullptr) != SORNAK_STATUS_OK) std::_Exit(4);
        if (g.session->batch_results[0].text != text) std::_Exit(5);
        dump_pop_stage();
    }
    std::_Exit(0);
}

TEST(GigaamDump, DumpedRunsKeepTheirEncoderOutputAndWriteTheTaps) {
    const TempDir dumps;
    const IsolatedResult r = run_test_afresh({{"SORNAK_DUMP_DIR", dumps.path().string()}}, "GigaamDump.DISABLED_Probe");
    ASSERT_EQ(r.exit_code, 0) << r.output;
    for (const GigaamHeadKind head : {GigaamHeadKind::kRnnt, GigaamHeadKind::kCtc}) {
        const bool ctc = head == GigaamHeadKind::kCtc;
        const GigaamFixture f = dump_fixture(head);
        const LoadedGigaam g(f);
        ASSERT_TRUE(g.ok());
        ASSERT_EQ(g.run(dump_audio()), SORNAK_STATUS_OK);
        const std::vector<float> & plain = g.s().enc_host;
        const auto dumped = [&](const std::string & name) {
            return read_f32(dumps.path() / (stage_of(head) + name + ".f32"));
        };
        EXPECT_EQ(dumped("dec.enc_out"), plain);
        expect_close(dumped("dec.enc_out.b0"), plain, 1e-4f, 1e-4f, "batch entry 0");
        EXPECT_FALSE(dumped("dec.enc_out.b1").empty());
        EXPECT_EQ(!dumped("rnnt.encoded").empty(), !ctc);
        for (const char * name : {"ctc.logits.raw", "ctc.log_probs"}) EXPECT_EQ(!dumped(name).empty(), ctc) << name;
        for (const char * name : {"frontend.mel.out", "enc.mel.in", "enc.subsample.out", "enc.block.0.after_attn",
                                  "enc.block.0.after_conv", "enc.block.0.out", "enc.block.1.out"})
            EXPECT_FALSE(dumped(name).empty()) << name;
        EXPECT_EQ(dumped("enc.block.1.out"), plain);  // the last block's output is the encoder's
        // "enc.out" is the same output time-major: D rows of T values.
        const std::vector<float> out = dumped("enc.out");
        ASSERT_EQ(out.size(), plain.size());
        const size_t d = static_cast<size_t>(f.d_model), t = plain.size() / d;
        for (size_t i = 0; i < t; ++i)
            for (size_t j = 0; j < d; ++j) ASSERT_EQ(out[j * t + i], plain[i * d + j]) << i << " " << j;
    }
}

}  // namespace
}  // namespace sornak::test
