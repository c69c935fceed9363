// Tensor dumps: the switch is read once per process, so every case runs in a child process with
// its own SORNAK_DUMP_DIR; files are compared byte for byte.
#include "debug/dump.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "backend/device_select.h"
#include "backend/teardown.h"
#include "graph/helpers.h"
#include "support/files.h"
#include "support/gguf_writer.h"
#include "support/isolated.h"
#include "support/numpy_ref.h"

namespace sornak {
namespace {

using test::read_file;

// Raw bytes in the machine's own float layout, which is what the .f32 files are compared with.
std::string bytes_of(const std::vector<float> & v) {
    return std::string(reinterpret_cast<const char *>(v.data()), v.size() * sizeof(float));
}

// Sorted, because directory iteration has no guaranteed order and the tests compare whole lists.
// Subfolders would be listed too.
std::vector<std::string> files_in(const std::filesystem::path & dir) {
    std::vector<std::string> names;
    for (const auto & e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs `body` after dump_init in a child whose SORNAK_DUMP_DIR is `folder`; returns its output.
std::string run_dumping(const std::optional<std::string> & folder, const std::function<void()> & body) {
    // The first dump_init has already run when the body starts, so whatever the body does to the
    // environment comes after the switch was read.
    const auto r = test::run_isolated({{"SORNAK_DUMP_DIR", folder}}, [&] {
        dump_init();
        body();
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return r.output;
}

// These values are exact in binary floating point. They sum to 9.125, so the mean over six is
// 1.52083333, as the JSON below expects. At namespace scope they can be used by lambdas that
// capture nothing.
const std::vector<float> kValues = {1.0f, -2.5f, 3.0f, 0.125f, 0.5f, 7.0f};

TEST(DumpTest, HostAndGraphTensorsByteExact) {
    test::TempDir dir;
    const std::string out = run_dumping(dir.path().string(), [] {
        const int64_t shape[] = {2, 3};
        dump_host_f32("mel", kValues.data(), 6, shape, 2, "");
        // The stage is put straight in front of the file name, so it has to bring its own dot.
        dump_push_stage("stream.");
        dump_host_f32("mel", kValues.data(), 6, shape, 2, "front end");

        // A (3, 2, 1, 1) tensor on the CPU back end, read back from its buffer.
        ggml_backend_t cpu = init_cpu_backend();
        // Room for one tensor header only. The last argument (no_alloc) keeps the data out of the
        // context, so it has to live in the buffer allocated below.
        ggml_context * ctx = ggml_init({ggml_tensor_overhead(), nullptr, true});
        // ggml lists the fastest-varying dimension first, so (3, 2) is the same layout as the
        // row-major [2, 3] of the host dumps and gives identical bytes.
        ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
        ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
        ggml_backend_tensor_set(t, kValues.data(), 0, sizeof(float) * 6);
        // Stages do not add up: while "enc." is on top the file is enc.x, not stream.enc.x.
        // Popping it brings "stream." back for the next dump.
        dump_push_stage("enc.");
        dump_tensor("x", t, "");
        dump_pop_stage();
        dump_tensor("mel_graph", t, "");
        dump_pop_stage();
        dump_pop_stage();  // nothing left: no effect
        // With the stack empty the name stands alone, and a null note is accepted just like an
        // empty one.
        dump_tensor("plain", t, nullptr);
        ggml_backend_buffer_free(buffer);
        ggml_free(ctx);
        ggml_backend_free(cpu);
    });
    EXPECT_EQ(out, "sornak-debug: dumping tensors to " + dir.path().string() + "\n");
    // The list is exact, so an extra file fails the test as much as a missing one; each dump
    // leaves one .f32 and one .json.
    EXPECT_EQ(files_in(dir.path()),
              (std::vector<std::string>{"enc.x.f32", "enc.x.json", "mel.f32", "mel.json", "plain.f32", "plain.json",
                                        "stream.mel.f32", "stream.mel.json", "stream.mel_graph.f32",
                                        "stream.mel_graph.json"}));
    for (const char * f : {"mel.f32", "stream.mel.f32", "enc.x.f32", "stream.mel_graph.f32", "plain.f32"})
        EXPECT_EQ(read_file(dir.path() / f), bytes_of(kValues)) << f;
    // All dumps hold the same six values, so the tail of the JSON is shared and only the name,
    // stage and shape differ.
    const std::string stats =
        "  \"dtype\": \"f32\",\n"
        "  \"layout\": \"row-major\",\n"
        "  \"min\": -2.5,\n"
        "  \"max\": 7,\n"
        "  \"mean\": 1.52083333,\n"
        "  \"source\": { \"kind\": \"cpp\" }\n"
        "}\n";
    EXPECT_EQ(read_file(dir.path() / "mel.json"), "{\n  \"name\": \"mel\",\n  \"shape\": [2, 3],\n" + stats);
    // The "stage" member comes from the last argument, not from the pushed prefix, and is left out
    // when that argument is empty, as in mel.json.
    EXPECT_EQ(read_file(dir.path() / "stream.mel.json"),
              "{\n  \"name\": \"stream.mel\",\n  \"stage\": \"front end\",\n  \"shape\": [2, 3],\n" + stats);
    // Graph dumps keep the bare tensor name in the JSON although the file name carries the prefix;
    // host dumps put the prefix in both places.
    EXPECT_EQ(read_file(dir.path() / "enc.x.json"), "{\n  \"name\": \"x\",\n  \"shape\": [2, 3],\n" + stats);
    EXPECT_EQ(read_file(dir.path() / "stream.mel_graph.json"),
              "{\n  \"name\": \"mel_graph\",\n  \"shape\": [2, 3],\n" + stats);
}

TEST(DumpTest, ShapesAndNonFiniteStatistics) {
    test::TempDir dir;
    run_dumping(dir.path().string(), [] {
        // With no_alloc false the tensor data lives inside the context, so it can be written
        // through the data pointer without a back end. The extra 1024 bytes hold the few floats.
        ggml_context * ctx = ggml_init({4 * ggml_tensor_overhead() + 1024, nullptr, false});
        ggml_tensor * one = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, 1, 1, 1);
        static_cast<float *>(one->data)[0] = 0.1f;
        dump_tensor("one", one, "");
        // Reversed to row-major this is [1, 3, 1, 2]. The leading 1 is dropped but the inner one
        // stays, giving [3, 1, 2].
        ggml_tensor * gap = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 2, 1, 3, 1);
        std::fill_n(static_cast<float *>(gap->data), 6, 1.0f);
        dump_tensor("gap", gap, "");
        const float inf = std::numeric_limits<float>::infinity();
        const std::vector<float> with_inf = {1.0f, inf, -3.0f};
        // NaN comes first on purpose: comparisons with NaN are false, so a minimum or maximum
        // seeded from the first element would stay NaN.
        const std::vector<float> with_nan = {std::nanf(""), 2.0f, -1.0f};
        const int64_t shape[] = {3};
        dump_host_f32("inf", with_inf.data(), 3, shape, 1, "");
        dump_host_f32("nan", with_nan.data(), 3, shape, 1, "");
        ggml_free(ctx);
    });
    // Returns the rest of the line after the key, so the expected values below include the
    // trailing comma.
    auto member = [&](const char * file, const char * key) {
        const std::string json = read_file(dir.path() / file);
        const std::string prefix = std::string("  \"") + key + "\": ";
        const size_t at = json.find(prefix);
        if (at == std::string::npos) return std::string("(absent)");
        const size_t end = json.find('\n', at);
        return json.substr(at + prefix.size(), end - at - prefix.size());
    };
    EXPECT_EQ(member("one.json", "shape"), "[1],");
    // Nine significant digits are enough to get any 32-bit float back exactly, which is why 0.1f
    // shows its rounding error.
    EXPECT_EQ(member("one.json", "mean"), "0.100000001,");
    EXPECT_EQ(member("gap.json", "shape"), "[3, 1, 2],");
    EXPECT_EQ(member("inf.json", "min"), "-3,");
    // JSON has no notation for infinity or NaN, so such statistics are written as null, while the
    // finite minimum is kept.
    EXPECT_EQ(member("inf.json", "max"), "null,");
    EXPECT_EQ(member("inf.json", "mean"), "null,");
    // NaN never becomes the minimum or maximum, but spoils the mean.
    EXPECT_EQ(member("nan.json", "min"), "-1,");
    EXPECT_EQ(member("nan.json", "max"), "2,");
    EXPECT_EQ(member("nan.json", "mean"), "null,");
}

// Each bad call has to print one line and write nothing. The whole output is compared, so the
// order of the calls and the order of the checks inside each call both matter.
TEST(DumpTest, Refusals) {
    test::TempDir dir;
    const std::string out = run_dumping(dir.path().string(), [] {
        ggml_context * ctx = ggml_init({4 * ggml_tensor_overhead() + 1024, nullptr, false});
        ggml_tensor * f32 = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
        ggml_tensor * f16 = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 4);
        dump_tensor("x", nullptr, "");
        // Both arguments are bad; the tensor is checked before the name, so this reports a null
        // tensor rather than a rejected name.
        dump_tensor(nullptr, nullptr, "");
        dump_tensor("a/b", f32, "");
        dump_tensor("a\\b", f32, "");
        dump_tensor("", f32, "");
        dump_tensor(nullptr, f32, "");
        dump_tensor("tab\there", f32, "");
        dump_tensor("half", f16, "");
        const int64_t good[] = {2, 2}, zero[] = {2, 0}, odd[] = {3};
        dump_host_f32("h", nullptr, 4, good, 2, "");
        dump_host_f32("h", kValues.data(), 0, good, 2, "");
        dump_host_f32("../h", kValues.data(), 4, good, 2, "");
        dump_host_f32("h", kValues.data(), 4, nullptr, 2, "");
        // A rank of zero gives the same message as a null shape pointer.
        dump_host_f32("h", kValues.data(), 4, good, 0, "");
        // The product, 0, does not match the 4 elements either, but the message names the bad
        // dimension, so that check has to come first.
        dump_host_f32("h", kValues.data(), 4, zero, 2, "");
        dump_host_f32("h", kValues.data(), 4, odd, 1, "");
        // The slash in the prefix makes the path point into a folder that does not exist. Opening
        // the file then fails and is reported, and the folder is not created.
        dump_push_stage("missing_folder/");
        dump_host_f32("h", kValues.data(), 4, good, 2, "");
        ggml_free(ctx);
    });
    const std::string d = dir.path().string();
    EXPECT_EQ(out, "sornak-debug: dumping tensors to " + d +
                       "\n"
                       "sornak-debug: dump_tensor(\"x\"): null tensor\n"
                       "sornak-debug: dump_tensor(\"(null)\"): null tensor\n"
                       "sornak-debug: dump_tensor: rejecting unsafe name \"a/b\"\n"
                       "sornak-debug: dump_tensor: rejecting unsafe name \"a\\b\"\n"
                       "sornak-debug: dump_tensor: rejecting unsafe name \"\"\n"
                       "sornak-debug: dump_tensor: rejecting unsafe name \"(null)\"\n"
                       "sornak-debug: dump_tensor: rejecting unsafe name \"tab\there\"\n"
                       "sornak-debug: dump_tensor(\"half\"): only fp32 supported, got f16\n"
                       "sornak-debug: dump_host_f32(\"h\"): null data or zero elements\n"
                       "sornak-debug: dump_host_f32(\"h\"): null data or zero elements\n"
                       "sornak-debug: dump_host_f32: rejecting unsafe name \"../h\"\n"
                       "sornak-debug: dump_host_f32(\"h\"): missing shape\n"
                       "sornak-debug: dump_host_f32(\"h\"): missing shape\n"
                       "sornak-debug: dump_host_f32(\"h\"): non-positive shape[1]=0\n"
                       "sornak-debug: dump_host_f32(\"h\"): shape product 3 != n_elem 4\n"
                       "sornak-debug: dump_host_f32(\"h\"): cannot open " +
                       d + "/missing_folder/h.f32 for write\n");
    // Also fails if the dump had created missing_folder, since files_in lists folders as well.
    EXPECT_TRUE(files_in(dir.path()).empty());
}

TEST(DumpTest, OffWithoutTheSwitch) {
    test::TempDir dir;
    // An unset variable and an empty one must both leave dumping off.
    for (const std::optional<std::string> & folder : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        const std::string out = run_dumping(folder, [&] {
            const int64_t shape[] = {6};
            dump_push_stage("s.");
            dump_host_f32("mel", kValues.data(), 6, shape, 1, "");
            // With dumping on, this call and the next would print a refusal. Here they have to
            // stay silent, so the switch is tested before the arguments.
            dump_host_f32("a/b", nullptr, 0, nullptr, 0, "");
            dump_tensor("x", nullptr, "");
            dump_mark_output(nullptr);
            // Runs in the child, so a wrong answer is printed and then caught by the comparison
            // with the empty output. Calling dump_init again must also return false.
            if (dump_enabled() || dump_init()) std::printf("on\n");
        });
        EXPECT_EQ(out, "");
    }
    // Asked in the test process itself, not in the child.
    EXPECT_FALSE(dump_bisect_enabled());
    EXPECT_TRUE(dump_block_list().empty());
}

TEST(DumpTest, SwitchIsReadOnce) {
    test::TempDir first, second;
    const std::string out = run_dumping(first.path().string(), [&] {
        // The variable now names the second folder, but the dump_init call after it must neither
        // switch folders nor print the start line again.
        setenv("SORNAK_DUMP_DIR", second.path().c_str(), 1);
        dump_init();
        const int64_t shape[] = {6};
        dump_host_f32("mel", kValues.data(), 6, shape, 1, "");
    });
    EXPECT_EQ(out, "sornak-debug: dumping tensors to " + first.path().string() + "\n");
    EXPECT_EQ(files_in(first.path()), (std::vector<std::string>{"mel.f32", "mel.json"}));
    EXPECT_TRUE(files_in(second.path()).empty());
}

// A graph whose first operation consumes its input and whose later ones are the input's size, so
// that an allocator free to reuse the input's memory would write over it before the dump.
TEST(DumpTest, GraphInputsHoldWhatWasPassedIn) {
    struct Case {
        const char * how;
        bool through_new_input;
    };
    for (const Case c : {Case{"new_input", true}, Case{"ggml_set_input", false}}) {
        SCOPED_TRACE(c.how);
        test::TempDir dir;
        const std::vector<float> audio = test::random_values(256, 5, 1.0f);
        run_dumping(dir.path().string(), [&] {
            ggml_backend_t cpu = init_cpu_backend();
            // Headers for up to 64 tensors, of which this graph needs 14: the input, its square,
            // and a scale and an add in each of six rounds. No data is allocated here.
            ggml_context * ctx = ggml_init({ggml_tensor_overhead() * 64 + ggml_graph_overhead(), nullptr, true});
            ggml_tensor * in = nullptr;
            if (c.through_new_input) {
                in = new_input(ctx, GGML_TYPE_F32, "audio.in", 256);
            } else {
                in = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 256);
                ggml_set_input(in);
            }
            ggml_tensor * x = ggml_sqr(ctx, in);
            // Each round computes 0.5x + x, that is 1.5x, and makes two more tensors of 256
            // floats, any of which would fit into the input's memory.
            for (int i = 0; i < 6; ++i) x = ggml_add(ctx, ggml_scale(ctx, x, 0.5f), x);
            ggml_cgraph * graph = ggml_new_graph(ctx);
            ggml_build_forward_expand(graph, x);
            ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, nullptr, 1, 256, false, true);
            // The input has no memory until the scheduler allocates the graph, so this has to
            // precede the upload below. The exit codes 3 and 4 tell the failing step apart in
            // run_dumping's check.
            if (!sched_alloc_graph_reported(sched, graph, "dump test", 0, -1)) std::_Exit(3);
            ggml_backend_tensor_set(in, audio.data(), 0, ggml_nbytes(in));
            if (ggml_backend_sched_graph_compute(sched, graph) != GGML_STATUS_SUCCESS) std::_Exit(4);
            // Dumped only after the compute, when a reused input buffer would already hold a later
            // result.
            dump_tensor("audio.in", in, "");
            ggml_backend_sched_free(sched);
            ggml_free(ctx);
            ggml_backend_free(cpu);
        });
        EXPECT_EQ(read_file(dir.path() / "audio.in.f32"), bytes_of(audio));
    }
}

}  // namespace
}  // namespace sornak
