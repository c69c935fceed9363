// Weight placement on the CPU back end: which tensors are bound over the mapped file and which are
// copied (and why), the placement report, conversions at load, refusals, truncated files, and the
// other weight helpers.
#include "model/weights.h"

#include <ggml-backend.h>
#include <gguf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backend/device_select.h"
#include "model/load_context.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"
#include "support/numpy_ref.h"

namespace sornak {
namespace {

using test::GgufWriter;
using test::LogCapture;

// A tensor as the weight context declares it (its name is looked up in the file).
struct Decl {
    std::string name;
    ggml_type type;
    std::vector<int64_t> ne;
};

// The values a tensor holds, whatever its storage and type.
std::vector<float> values_of(const ggml_tensor * t) {
    // Reading through the back end instead of t->data makes this work for a mapped, a copied or a
    // promoted tensor alike. The byte count is that of the stored type, so 64 Q8_0 values take 68
    // bytes here and not 256.
    std::vector<unsigned char> bytes(ggml_nbytes(t));
    ggml_backend_tensor_get(t, bytes.data(), 0, bytes.size());
    std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
    // F32 bytes already are the result. The other types go through their to_float, which ggml
    // leaves unset for F32, so the two branches cannot be merged.
    if (t->type == GGML_TYPE_F32)
        std::memcpy(out.data(), bytes.data(), bytes.size());
    else
        ggml_get_type_traits(t->type)->to_float(bytes.data(), out.data(), ggml_nelements(t));
    return out;
}

// Each test writes a file and reads its metadata with open(), adjusts params if it needs to, and
// then calls store() or the WeightStorage methods directly. Tests that loop over cases call
// TearDown() themselves between rounds, and gtest calls it once more at the end.
class WeightsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Captures what back-end selection logs, and ends with SetUp so that it does not overlap
        // the captures the tests make later.
        LogCapture quiet;
        ASSERT_EQ(select_backends(SORNAK_BACKEND_CPU, nullptr, "test", &backends), SORNAK_STATUS_OK);
        sornak_model_load_params_init(&params);
    }
    void TearDown() override {
        // Also runs on storage that was never filled or was already released, because looping
        // tests call TearDown() before their first open(). The weights pointer keeps its old value
        // after the free, so such a test sets it to null before it opens the next file.
        storage.release();
        if (weights) ggml_free(weights);
    }

    // Writes the file (with an architecture, so that it opens as a model file) and opens its
    // metadata; the weight context comes from the file unless declarations are given.
    void open(GgufWriter & w, const std::vector<Decl> & decls = {}, const test::GgufWriteOptions & options = {}) {
        path = dir.file("model.gguf");
        // Added after the test's own keys and tensors, so callers fill the writer with just what
        // they care about and must not set the architecture themselves.
        w.str("general.architecture", "sornak_test");
        w.write(path, options);
        ASSERT_EQ(ctx.open(path.c_str()), SORNAK_STATUS_OK);
        if (decls.empty()) {
            // With no_alloc set, gguf creates the tensors with names, types and shapes but no
            // data, which is the state store() expects. The context it returns through the pointer
            // is separate from g and survives gguf_free; TearDown() frees it.
            gguf_context * g = gguf_init_from_file(path.c_str(), {true, &weights});
            ASSERT_NE(g, nullptr);
            gguf_free(g);
            return;
        }
        // Room for exactly one tensor header per declaration and no data, since the storage is
        // what gives the tensors their memory. Creating a further tensor in this context would
        // exhaust it.
        weights = ggml_init({decls.size() * ggml_tensor_overhead(), nullptr, true});
        for (const Decl & d : decls) {
            ggml_tensor * t = ggml_new_tensor(weights, d.type, static_cast<int>(d.ne.size()), d.ne.data());
            // The name is the sole link between a declaration and the file. Type and shape may
            // differ from what is stored, which is how the conversion and refusal tests are set
            // up.
            ggml_set_name(t, d.name.c_str());
        }
    }

    // Places the tensors and fills them in one call, with the results left in storage and in each
    // tensor's data pointer. Params are read at this point, so a test changes them before calling.
    sornak_status store() { return store_weights(&ctx, ctx.gguf(), weights, &backends, &params, "test", &storage); }

    ggml_tensor * tensor(const char * name) { return ggml_get_tensor(weights, name); }

    // Whether the file stores the tensor at an address the CPU's mapped buffer can bind (the
    // mapping itself starts on a page boundary).
    bool aligned_in_file(const char * name) const {
        // The name must exist in the file, as the id is used unchecked. Tensor offsets count from
        // the start of the data section, so both offsets are added: a section at 400 and a tensor
        // at 48 give 448, a multiple of 32, although neither number is one by itself.
        const int64_t id = gguf_find_tensor(ctx.gguf(), name);
        return (gguf_get_data_offset(ctx.gguf()) + gguf_get_tensor_offset(ctx.gguf(), id)) % 32 == 0;
    }

    // Taken from the live buffer so that the expected log lines follow whatever the back end calls
    // it. The buffer must exist when this is called.
    std::string copied_name() const { return ggml_backend_buffer_name(storage.copied_buffer); }
    std::string mapped_name() const { return ggml_backend_buffer_name(storage.mapped_buffer); }

    // Members are destroyed in reverse order, so the directory outlives the load context and the
    // storage that work on a file inside it.
    test::TempDir dir;
    std::string path;
    BackendSet backends;
    sornak_model_load_params params{};
    LoadContext ctx;
    // Owned by the fixture and freed in TearDown(). A test that opens a second file has to free or
    // tear down the first context, because open() overwrites the pointer.
    ggml_context * weights = nullptr;
    WeightStorage storage;
};

TEST_F(WeightsTest, TensorsStoredAsIsAreAllMapped) {
    // Large enough to show up in a report that rounds to a tenth of a MiB: 393216 floats are
    // 1572864 bytes. The two small tensors add 128 and 68 bytes, which leaves the printed figure
    // at 1.5.
    const auto big = test::random_values(393216, 1);  // 1.5 MiB as F32
    const auto small = test::random_values(64, 2);
    GgufWriter w;
    w.tensor("enc.big", GGML_TYPE_F32, {768, 512}, big).tensor("enc.half", GGML_TYPE_F16, {64}, small);
    w.tensor("enc.q", GGML_TYPE_Q8_0, {32, 2}, small);
    open(w);
    LogCapture log;
    ASSERT_EQ(store(), SORNAK_STATUS_OK);
    ASSERT_NE(storage.mapped_buffer, nullptr);
    EXPECT_EQ(storage.copied_buffer, nullptr);
    // Comparing the whole vector also proves that nothing else was logged, such as a note about
    // copied tensors.
    EXPECT_EQ(log.lines, std::vector<std::string>{"1 test: weights memory-mapped: 1.5 MiB in " + mapped_name()});
    for (const char * name : {"enc.big", "enc.half", "enc.q"}) {
        const ggml_tensor * t = tensor(name);
        EXPECT_TRUE(storage.is_mapped(t)) << name;
        const auto * p = static_cast<const char *>(t->data);
        // Both ends are checked, the first byte and the one past the last, so the data pointer is
        // shown to refer to the file's own pages and not to a copy elsewhere.
        EXPECT_TRUE(p >= storage.mapping.addr &&
                    p + ggml_nbytes(t) <= static_cast<char *>(storage.mapping.addr) + storage.mapping.length)
            << name;
    }
    // F32 must come back bit for bit. The other two are compared with the input after a round trip
    // through their type, the last argument being the row length (ne[0]), because quantisation
    // works row by row.
    EXPECT_EQ(values_of(tensor("enc.big")), big);
    EXPECT_EQ(values_of(tensor("enc.half")), test::dequantized(GGML_TYPE_F16, small, 64));
    EXPECT_EQ(values_of(tensor("enc.q")), test::dequantized(GGML_TYPE_Q8_0, small, 32));
    EXPECT_EQ(ggml_backend_buffer_get_usage(storage.mapped_buffer), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    // Releasing by hand shows that the fields are cleared, which is what lets TearDown() release
    // the same storage again.
    storage.release();
    EXPECT_EQ(storage.mapping.addr, nullptr);
    EXPECT_EQ(storage.mapped_buffer, nullptr);
}

// Resident kibibytes of the mapping that holds `addr` (its "Rss" in /proc/self/smaps), -1 if none.
long resident_kib(const void * addr) {
    std::FILE * f = std::fopen("/proc/self/smaps", "r");
    if (!f) return -1;
    const auto a = reinterpret_cast<uintptr_t>(addr);
    char line[512];
    bool inside = false;
    long kib = -1;
    // Walks the file one line at a time and stops at the first Rss value found inside the right
    // mapping, so kib doubles as the end condition.
    while (kib < 0 && std::fgets(line, sizeof line, f)) {
        unsigned long lo = 0, hi = 0;
        // A mapping opens with a header such as "7f00-8000 r--p", which scans as two hexadecimal
        // numbers; field lines such as "Rss: 12 kB" do not. The range is half open, so an address
        // equal to hi belongs to the next mapping. The flag holds until the next header, which
        // ties an Rss line to the header above it.
        if (std::sscanf(line, "%lx-%lx ", &lo, &hi) == 2 && std::strchr(line, '-') < std::strchr(line, ' '))
            inside = a >= lo && a < hi;
        else if (inside && std::strncmp(line, "Rss:", 4) == 0)
            kib = std::strtol(line + 4, nullptr, 10);
    }
    std::fclose(f);
    return kib;
}

// A promoted source leaves resident memory; its values stay readable from the file. A copied
// tensor is left alone (dropping anonymous pages would zero it).
TEST_F(WeightsTest, EvictionDropsMappedPagesOnly) {
    const auto values = test::random_values(393216, 4);  // 1.5 MiB as F32
    for (const bool mapped : {true, false}) {
        SCOPED_TRACE(mapped ? "mapped" : "copied");
        // Frees the previous round's storage and context. In the first round there is nothing to
        // free yet.
        TearDown();
        weights = nullptr;
        GgufWriter w;
        w.tensor("w", GGML_TYPE_F32, {393216}, values);
        open(w);
        // Set on every round, because params live in the fixture and would otherwise carry over.
        params.disable_mmap = !mapped;
        {
            LogCapture quiet;
            ASSERT_EQ(store(), SORNAK_STATUS_OK);
        }
        const ggml_tensor * t = tensor("w");
        // Fatal on purpose: the resident sizes below mean nothing if the tensor was placed the
        // other way.
        ASSERT_EQ(storage.is_mapped(t), mapped);
        EXPECT_EQ(values_of(t), values);  // every page read, so resident
        const long before = resident_kib(t->data);
        storage.evict(t);
        const long after = resident_kib(t->data);
        // The tensor spans 1536 KiB and a drop of 1024 is asked for, leaving 512 KiB of slack for
        // pages at its edges that it shares with other data. For the copied tensor the count must
        // not move at all.
        if (mapped)
            EXPECT_LE(after, before - 1024) << "at least 1 MiB of the tensor's pages left";
        else
            EXPECT_EQ(after, before);
        // For the mapped tensor this read brings the dropped pages back from the file.
        EXPECT_EQ(values_of(t), values);
    }
}

TEST_F(WeightsTest, DisabledMappingCopiesEverything) {
    const auto values = test::random_values(393216, 3);
    struct Case {
        const char * what;
        bool disable_mmap;
        const char * no_mmap;  // SORNAK_NO_MMAP, or null for unset
    };
    // The parameter and the environment variable are tried one at a time, so each is shown to
    // disable mapping without the other. The variable counts as set with a word as well as with a
    // digit.
    for (const Case c :
         {Case{"parameter", true, nullptr}, Case{"switch", false, "1"}, Case{"switch as a word", false, "yes"}}) {
        SCOPED_TRACE(c.what);
        TearDown();
        weights = nullptr;
        GgufWriter w;
        w.tensor("w", GGML_TYPE_F32, {393216}, values);
        open(w);
        params.disable_mmap = c.disable_mmap;
        if (c.no_mmap) setenv("SORNAK_NO_MMAP", c.no_mmap, 1);
        LogCapture log;
        // The status is kept and the variable removed before anything is asserted. A failing
        // ASSERT returns from the test at once, and the variable would then still be set for the
        // tests that follow.
        const sornak_status st = store();
        unsetenv("SORNAK_NO_MMAP");
        ASSERT_EQ(st, SORNAK_STATUS_OK);
        EXPECT_EQ(storage.mapped_buffer, nullptr);
        EXPECT_EQ(storage.mapping.addr, nullptr);
        ASSERT_NE(storage.copied_buffer, nullptr);
        // The reason reads the same whether the parameter or the variable turned mapping off.
        EXPECT_EQ(log.lines, std::vector<std::string>{"1 test: weights copied: 1.5 MiB in " + copied_name() +
                                                      " (memory mapping disabled)"});
        EXPECT_EQ(values_of(tensor("w")), values);
    }
}

TEST_F(WeightsTest, MisalignedTensorsAreCopied) {
    // 16-byte alignment and 48-byte tensors: every other tensor sits off the 32-byte grid.
    GgufWriter w;
    w.alignment(16);
    std::vector<std::vector<float>> values;
    for (int i = 0; i < 4; ++i) {
        // Twelve floats are 48 bytes, already a multiple of 16, so the tensors start at 0, 48, 96
        // and 144 in the data section. Modulo 32 that is 0, 16, 0, 16.
        values.push_back(test::random_values(12, 10 + i));
        w.tensor("t" + std::to_string(i), GGML_TYPE_F32, {12}, values.back());
    }
    open(w);
    size_t misaligned = 0;
    for (int i = 0; i < 4; ++i) misaligned += aligned_in_file(("t" + std::to_string(i)).c_str()) ? 0 : 1;
    // Checks the layout itself before relying on it. The data section may begin on or 16 bytes off
    // the 32-byte grid, depending on the header's length, but either way exactly two of the four
    // tensors miss it.
    ASSERT_EQ(misaligned, 2u);
    LogCapture log;
    ASSERT_EQ(store(), SORNAK_STATUS_OK);
    EXPECT_EQ(log.lines, std::vector<std::string>{"1 test: weights memory-mapped: 0.0 MiB in " + mapped_name() +
                                                  "; 2 tensors (0.0 MiB) copied (misaligned in the file)"});
    for (int i = 0; i < 4; ++i) {
        const std::string name = "t" + std::to_string(i);
        // Which pair is mapped depends on the header, so the expectation is computed per tensor
        // and not written down. Values must be right on both routes.
        EXPECT_EQ(storage.is_mapped(tensor(name.c_str())), aligned_in_file(name.c_str())) << name;
        EXPECT_EQ(values_of(tensor(name.c_str())), values[i]) << name;
    }
}

TEST_F(WeightsTest, MappingIsDroppedWhenEveryTensorIsMisaligned) {
    // Packed tensors after an odd-length header: nothing lands on the 32-byte grid.
    const auto a = test::random_values(8, 20), b = test::random_values(5, 21);
    // Each further pad character moves the data section by one byte, as an alignment of 1 adds no
    // padding. If the first file happens to land on the grid, the second is one byte off, so the
    // loop ends by its second round.
    for (std::string pad;; pad += "x") {
        GgufWriter w;
        w.alignment(1).str("pad", pad).tensor("a", GGML_TYPE_F32, {8}, a).tensor("b", GGML_TYPE_F32, {5}, b);
        weights = nullptr;
        open(w);
        if (!aligned_in_file("a") && !aligned_in_file("b")) break;
        // Only a rejected round frees its context here; the accepted one stays for the rest of the
        // test and for TearDown().
        ggml_free(weights);
    }
    LogCapture log;
    ASSERT_EQ(store(), SORNAK_STATUS_OK);
    // A mapping that no tensor uses must not be kept open, so both the buffer and the address are
    // expected to be gone.
    EXPECT_EQ(storage.mapped_buffer, nullptr);
    EXPECT_EQ(storage.mapping.addr, nullptr);
    EXPECT_EQ(log.lines, std::vector<std::string>{"1 test: weights copied: 0.0 MiB in " + copied_name() +
                                                  " (tensors misaligned in the file)"});
    EXPECT_EQ(values_of(tensor("a")), a);
    EXPECT_EQ(values_of(tensor("b")), b);
}

TEST_F(WeightsTest, DeclaredTypesDifferentFromTheFileAreConverted) {
    const auto v64 = test::random_values(64, 30), v32 = test::random_values(32, 31);
    GgufWriter w;
    // The one tensor whose declaration matches the file. It keeps the mapping in use, so the
    // report takes the mapped form with a count of copies and not the form for a load that copies
    // everything.
    w.tensor("as_is", GGML_TYPE_F32, {32}, v32);
    w.tensor("f16_to_f32", GGML_TYPE_F16, {64}, v64);
    w.tensor("bf16_to_f32", GGML_TYPE_BF16, {8, 8}, v64);
    w.tensor("f32_to_q8", GGML_TYPE_F32, {32, 2}, v64);
    // Declared below as 16 by 4. Both shapes have 64 elements, and that is enough for a
    // conversion; the dimensions need not agree.
    w.tensor("f32_to_f16_reshaped", GGML_TYPE_F32, {64}, v64);
    open(w, {{"as_is", GGML_TYPE_F32, {32}},
             {"f16_to_f32", GGML_TYPE_F32, {64}},
             {"bf16_to_f32", GGML_TYPE_F32, {8, 8}},
             {"f32_to_q8", GGML_TYPE_Q8_0, {32, 2}},
             {"f32_to_f16_reshaped", GGML_TYPE_F16, {16, 4}}});
    LogCapture log;
    ASSERT_EQ(store(), SORNAK_STATUS_OK);
    EXPECT_EQ(log.lines, std::vector<std::string>{"1 test: weights memory-mapped: 0.0 MiB in " + mapped_name() +
                                                  "; 4 tensors (0.0 MiB) copied (converted at load)"});
    EXPECT_TRUE(storage.is_mapped(tensor("as_is")));
    EXPECT_EQ(values_of(tensor("as_is")), v32);
    EXPECT_EQ(values_of(tensor("f16_to_f32")), test::dequantized(GGML_TYPE_F16, v64, 64));
    EXPECT_EQ(values_of(tensor("bf16_to_f32")), test::dequantized(GGML_TYPE_BF16, v64, 8));
    EXPECT_EQ(values_of(tensor("f32_to_q8")), test::dequantized(GGML_TYPE_Q8_0, v64, 32));
    // The row length is the declared one, 16, and not the 64 of the file.
    EXPECT_EQ(values_of(tensor("f32_to_f16_reshaped")), test::dequantized(GGML_TYPE_F16, v64, 16));
}

TEST_F(WeightsTest, ConvertedAndMisalignedAreBothReported) {
    GgufWriter w;
    w.alignment(16);
    for (int i = 0; i < 4; ++i) w.random_tensor("t" + std::to_string(i), GGML_TYPE_F32, {12}, 40 + i);
    // Follows four tensors of 48 bytes, so it starts at 192 and shares the alignment of t0. When
    // the header puts t0 off the grid, this tensor is off it too, yet it must be counted once, as
    // converted. The expected split of 1 and 2 therefore holds for either header length.
    w.random_tensor("half", GGML_TYPE_F16, {16}, 50);
    open(w, {{"t0", GGML_TYPE_F32, {12}},
             {"t1", GGML_TYPE_F32, {12}},
             {"t2", GGML_TYPE_F32, {12}},
             {"t3", GGML_TYPE_F32, {12}},
             {"half", GGML_TYPE_F32, {16}}});
    LogCapture log;
    ASSERT_EQ(store(), SORNAK_STATUS_OK);
    EXPECT_EQ(log.lines, std::vector<std::string>{"1 test: weights memory-mapped: 0.0 MiB in " + mapped_name() +
                                                  "; 3 tensors (0.0 MiB) copied (1 converted at load, 2 misaligned "
                                                  "in the file)"});
}

TEST_F(WeightsTest, NothingStoredAsIsCopiesEverything) {
    const auto v = test::random_values(32, 60);
    GgufWriter w;
    // The only tensor needs conversion, so there is nothing to bind over the file although mapping
    // is allowed. The report gives that as the reason and not misalignment.
    w.tensor("a", GGML_TYPE_F16, {32}, v);
    open(w, {{"a", GGML_TYPE_F32, {32}}});
    LogCapture log;
    ASSERT_EQ(store(), SORNAK_STATUS_OK);
    EXPECT_EQ(storage.mapping.addr, nullptr);
    EXPECT_EQ(log.lines, std::vector<std::string>{"1 test: weights copied: 0.0 MiB in " + copied_name() +
                                                  " (no tensor is stored as-is in the file)"});
    EXPECT_EQ(values_of(tensor("a")), test::dequantized(GGML_TYPE_F16, v, 32));
}

TEST_F(WeightsTest, AFileThatCannotBeMappedIsCopied) {
    GgufWriter w;
    w.random_tensor("a", GGML_TYPE_F32, {8}, 1);
    open(w);
    ctx.path = dir.file("moved.gguf");  // gone after its metadata was read
    LogCapture log;
    // The two steps of a load are called separately to show where each one stops. Failing to map
    // is no error: it leaves a warning and memory for a copy, and returns OK.
    ASSERT_EQ(storage.map_file(&ctx, ctx.gguf(), weights, &backends, &params, "test"), SORNAK_STATUS_OK);
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "2 test: cannot memory-map " + ctx.path +
                                 " (open failed: No such file or directory); copying weights "
                                 "instead",
                             "1 test: weights copied: 0.0 MiB in " + copied_name() + " (memory mapping failed)"}));
    // Empties the capture so that the next comparison sees only what the data load logs.
    log.lines.clear();
    // Filling copied tensors needs the file a second time, and here its absence is fatal.
    EXPECT_EQ(load_tensor_data(&ctx, ctx.gguf(), weights, "test", &storage), SORNAK_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(log.lines, std::vector<std::string>{"3 test: failed to reopen " + ctx.path + " for tensor data"});
}

TEST_F(WeightsTest, LoadRefusals) {
    struct Case {
        const char * what;
        std::vector<Decl> decls;
        // Bytes cut from the end of the file; 0 leaves it whole.
        size_t truncate;
        bool disable_mmap;
        sornak_status status;
        std::string message;
    };
    // The sizes in the messages follow from the types. 32 values are one block of 18 bytes in q4_0
    // and one of 34 in q8_0, and 256 values are 1024 bytes in f32 but a single block of 66 in
    // iq2_xxs. An empty declaration list makes the weight context match the file, so the last two
    // cases get past the type checks and fail on the data.
    const std::vector<Case> cases = {
        {"quantised to another quantisation",
         {{"q", GGML_TYPE_Q8_0, {32}}},
         0,
         false,
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "3 test: tensor \"q\" is stored as q4_0 (18 bytes) but declared as q8_0 (34 bytes); cannot convert"},
        {"another element count",
         {{"f", GGML_TYPE_F32, {16}}},
         0,
         false,
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "3 test: tensor \"f\" is stored as f32 (32 bytes) but declared as f32 (64 bytes); cannot convert"},
        {"a type that needs an importance matrix",
         {{"wide", GGML_TYPE_IQ2_XXS, {256}}},
         0,
         false,
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "3 test: tensor \"wide\" is stored as f32 (1024 bytes) but declared as iq2_xxs (66 bytes); cannot convert"},
        {"not in the file",
         {{"ghost", GGML_TYPE_F32, {4}}},
         0,
         false,
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "3 test: tensor \"ghost\" not in gguf data"},
        {"truncated file, mapped",
         {},
         100,
         false,
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "3 test: short read for tensor \"wide\" (1024 bytes)"},
        {"truncated file, copied",
         {},
         100,
         true,
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "3 test: short read for tensor \"wide\" (1024 bytes)"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        weights = nullptr;
        GgufWriter w;
        w.random_tensor("q", GGML_TYPE_Q4_0, {32}, 1).random_tensor("f", GGML_TYPE_F32, {8}, 2);
        // Written last so that the truncation hits this tensor: cutting 100 bytes leaves 924 of
        // its 1024, and the others stay complete.
        w.random_tensor("wide", GGML_TYPE_F32, {256}, 3);
        open(w, c.decls, {c.truncate});
        params.disable_mmap = c.disable_mmap;
        LogCapture log;
        EXPECT_EQ(store(), c.status);
        // Fatal, because back() on an empty vector is undefined.
        ASSERT_FALSE(log.lines.empty());
        // Only the last line is compared, since a placement report may come before the refusal.
        EXPECT_EQ(log.lines.back(), c.message);
    }
}

TEST_F(WeightsTest, AllocationRules) {
    GgufWriter w;
    w.random_tensor("a", GGML_TYPE_F32, {4}, 1);
    open(w);
    LogCapture log;
    // A null set, a set without a primary and missing metadata are caller errors, reported by
    // status alone. The empty log is checked after all three.
    EXPECT_EQ(storage.map_file(&ctx, ctx.gguf(), weights, nullptr, &params, "test"), SORNAK_STATUS_INVALID_ARGUMENT);
    BackendSet none;
    EXPECT_EQ(storage.map_file(&ctx, ctx.gguf(), weights, &none, &params, "test"), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(storage.map_file(&ctx, nullptr, weights, &backends, &params, "test"), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.lines.empty());

    EXPECT_EQ(storage.allocate(weights, &none, "test"), SORNAK_STATUS_BACKEND_ERROR);
    EXPECT_EQ(storage.allocate(weights, &backends, "test"), SORNAK_STATUS_OK);
    ASSERT_NE(storage.copied_buffer, nullptr);
    // Everything has storage now: nothing more to allocate.
    EXPECT_EQ(storage.allocate(weights, &backends, "test"), SORNAK_STATUS_OK);
    // A fresh context whose one tensor has no memory, while storage already holds a copied buffer.
    // A storage takes one such buffer, so this call is refused where the repeated call above had
    // nothing to do and passed.
    ggml_context * more = ggml_init({ggml_tensor_overhead(), nullptr, true});
    ggml_new_tensor_1d(more, GGML_TYPE_F32, 4);
    EXPECT_EQ(storage.allocate(more, &backends, "test"), SORNAK_STATUS_BACKEND_ERROR);
    ggml_free(more);
    // One line comes from the set without a primary and one from the second context. The
    // parentheses around the vector keep the comma between its elements from splitting the macro's
    // arguments.
    EXPECT_EQ(log.lines, (std::vector<std::string>{"3 test: weight storage already allocated or no primary backend",
                                                   "3 test: weight storage already allocated or no primary backend"}));
}

TEST(MappedFileTest, FailureReasons) {
    test::TempDir dir;
    const std::string empty = dir.file("empty");
    std::fclose(std::fopen(empty.c_str(), "wb"));
    struct Case {
        std::string path, reason;
    };
    // Opening a directory for reading succeeds on Linux, and an empty file has no bytes to map, so
    // these two are turned away by the check on the file's kind and size and not by open.
    const std::vector<Case> cases = {
        {dir.file("absent"), "open failed: No such file or directory"},
        {empty, "not a non-empty regular file"},
        {dir.path().string(), "not a non-empty regular file"},
    };
    for (const Case & c : cases) {
        MappedFile m;
        std::string reason;
        EXPECT_FALSE(m.map(c.path.c_str(), &reason)) << c.path;
        EXPECT_EQ(reason, c.reason) << c.path;
        EXPECT_EQ(m.addr, nullptr);
        // The reason is optional, and a failed map can be tried again on the same object.
        EXPECT_FALSE(m.map(c.path.c_str(), nullptr));
    }
    const std::string file = dir.file("data");
    std::FILE * f = std::fopen(file.c_str(), "wb");
    std::fputs("abc", f);
    std::fclose(f);
    MappedFile m;
    ASSERT_TRUE(m.map(file.c_str(), nullptr));
    // The length is the file's size in bytes, not rounded up to a page.
    EXPECT_EQ(m.length, 3u);
    EXPECT_EQ(std::memcmp(m.addr, "abc", 3), 0);
}

TEST_F(WeightsTest, ReadF32Tensor) {
    const auto v = test::random_values(6, 70);
    GgufWriter w;
    w.tensor("vec", GGML_TYPE_F32, {6}, v).random_tensor("half", GGML_TYPE_F16, {4}, 71);
    w.random_tensor("last", GGML_TYPE_F32, {64}, 72);
    // Sixteen bytes are four floats, so 240 of the 256 bytes of the last tensor remain, the figure
    // its message reports. The tensors before it are intact.
    open(w, {}, {16});  // the last tensor loses its end
    struct Case {
        const char * tensor;
        // The number of elements the caller requires; 0 accepts whatever the file has.
        uint64_t expected;
        int result;
        const char * message;  // null: no message
    };
    const std::vector<Case> cases = {
        {"vec", 0, kReadF32Ok, nullptr},
        {"vec", 6, kReadF32Ok, nullptr},
        {"absent", 0, kReadF32Absent, nullptr},
        {"half", 0, kReadF32NotF32, "3 test: tensor \"half\" has type 1, expected F32 (0)"},
        {"vec", 5, kReadF32BadSize, "3 test: tensor \"vec\" has 6 elements, expected 5"},
        {"last", 0, kReadF32ReadError, "3 test: short read for tensor \"last\" (got 240 of 256 bytes)"},
    };
    for (const Case & c : cases) {
        // Starts with a value in it, so that a failure is seen to empty the vector and a success
        // to replace its contents.
        std::vector<float> out = {1.0f};
        LogCapture log;
        EXPECT_EQ(read_f32_tensor(ctx.gguf(), &ctx, c.tensor, c.expected, "test", &out), c.result) << c.tensor;
        // Comparing with v is enough for success because both successful cases read the same
        // tensor. An absent tensor logs nothing, which lets callers treat it as optional.
        EXPECT_EQ(out, c.result == kReadF32Ok ? v : std::vector<float>{}) << c.tensor;
        EXPECT_EQ(log.lines, c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{}) << c.tensor;
    }
    LoadContext elsewhere;
    // The metadata still comes from the opened file while the path names one that does not exist.
    // The tensor is therefore found, and the failure comes from opening the file for its data.
    elsewhere.path = dir.file("moved.gguf");
    std::vector<float> out;
    LogCapture log;
    EXPECT_EQ(read_f32_tensor(ctx.gguf(), &elsewhere, "vec", 0, "test", &out), kReadF32ReadError);
    EXPECT_EQ(log.lines, std::vector<std::string>{"3 test: failed to open " + elsewhere.path + " for tensor \"vec\""});
}

TEST(CheckTensorTest, Cases) {
    // Only names, types and shapes are checked, so the tensors need no data.
    ggml_context * ctx = ggml_init({4 * ggml_tensor_overhead(), nullptr, true});
    ggml_set_name(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 80, 128), "mel");
    ggml_set_name(ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 80, 128, 2), "deep");
    const int32_t f32_f16[] = {GGML_TYPE_F32, GGML_TYPE_F16};
    const int32_t q8[] = {GGML_TYPE_Q8_0};
    // ne5 serves two cases: its first four entries test that trailing ones are accepted, and all
    // five exceed the four dimensions ggml has.
    const int64_t ne2[] = {80, 128}, ne1[] = {80}, ne5[] = {80, 128, 1, 1, 1}, wrong[] = {80, 64};
    struct Case {
        const char * what;
        const char * tensor;
        const int32_t * types;
        uint64_t n_types;
        const int64_t * ne;
        uint64_t n_ne;
        const char * message;  // null: passes
    };
    const std::vector<Case> cases = {
        {"exact", "mel", f32_f16, 2, ne2, 2, nullptr},
        {"trailing ones", "mel", f32_f16, 2, ne5, 4, nullptr},
        {"missing", "nope", f32_f16, 2, ne2, 2, "3 parakeet: missing tensor \"nope\""},
        {"type", "mel", q8, 1, ne2, 2, "3 parakeet: tensor \"mel\" type mismatch: expected one of {q8_0}, got f32"},
        {"no types", "mel", q8, 0, ne2, 2, "3 parakeet: tensor \"mel\" type mismatch: expected one of {}, got f32"},
        {"no dims", "mel", f32_f16, 2, ne2, 0, "3 parakeet: bad expected_ne size 0 for \"mel\""},
        {"five dims", "mel", f32_f16, 2, ne5, 5, "3 parakeet: bad expected_ne size 5 for \"mel\""},
        {"shape", "mel", f32_f16, 2, wrong, 2, "3 parakeet: tensor \"mel\" shape mismatch: expected ne[1]=64, got 128"},
        {"rank", "deep", f32_f16, 2, ne2, 2,
         "3 parakeet: tensor \"deep\" has unexpected non-1 ne[2]=2 (rank too high)"},
        {"rank at ne[1]", "mel", f32_f16, 2, ne1, 1,
         "3 parakeet: tensor \"mel\" has unexpected non-1 ne[1]=128 (rank too high)"},
    };
    for (const Case & c : cases) {
        LogCapture log;
        ggml_tensor * t = check_tensor(ctx, c.tensor, c.types, c.n_types, c.ne, c.n_ne, "parakeet");
        // A tensor comes back exactly when no message is expected, and the log must then be empty.
        EXPECT_EQ(t != nullptr, c.message == nullptr) << c.what;
        EXPECT_EQ(log.lines, c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{}) << c.what;
    }
    // A long list of allowed types is cut to what the message buffer holds.
    std::vector<int32_t> many(40, GGML_TYPE_Q4_K);
    LogCapture log;
    EXPECT_EQ(check_tensor(ctx, "mel", many.data(), many.size(), ne2, 2, "x"), nullptr);
    ASSERT_EQ(log.lines.size(), 1u);
    const std::string prefix = "3 x: tensor \"mel\" type mismatch: expected one of {";
    const std::string & line = log.lines[0];
    EXPECT_EQ(line.substr(0, prefix.size()), prefix);
    // The list between the braces stops at 191 characters, and the text after it is still
    // complete, so the actual type stays readable however many types are allowed.
    EXPECT_EQ(line.size(), prefix.size() + 191 + std::string("}, got f32").size());
    ggml_free(ctx);
}

TEST_F(WeightsTest, PointwisePromotionOnCpu) {
    const auto a = test::random_values(12, 80), b = test::random_values(6, 81);
    GgufWriter w;
    w.tensor("pw1", GGML_TYPE_F16, {4, 3}, a).tensor("pw2", GGML_TYPE_F16, {6}, b);
    open(w);
    {
        LogCapture quiet;
        ASSERT_EQ(store(), SORNAK_STATUS_OK);
    }
    ggml_tensor * slot1 = tensor("pw1");
    ggml_tensor * slot2 = tensor("pw2");
    AllocatedTensors promoted;

    // Only a CPU primary promotes.
    BackendSet metal;
    // The same CPU back end labelled as Metal, so the recorded kind is the only thing that can
    // stop the promotion.
    metal.primary = backends.primary;
    metal.primary_kind = kBackendMetal;
    EXPECT_EQ(promote_pointwise_conv_f32(&metal, {{&slot1, slot1}}, "test", &promoted), SORNAK_STATUS_OK);
    // The handle is borrowed, so it is cleared before this set goes out of scope and stays with
    // the fixture's set alone.
    metal.primary = nullptr;
    EXPECT_EQ(slot1, tensor("pw1"));
    EXPECT_EQ(promoted.ctx, nullptr);
    // An empty list is accepted and creates nothing.
    EXPECT_EQ(promote_pointwise_conv_f32(&backends, {}, "test", &promoted), SORNAK_STATUS_OK);
    EXPECT_EQ(promoted.ctx, nullptr);

    LogCapture log;
    ASSERT_EQ(promote_pointwise_conv_f32(&backends, {{&slot1, slot1}, {&slot2, slot2}}, "test", &promoted),
              SORNAK_STATUS_OK);
    EXPECT_EQ(log.lines,
              std::vector<std::string>{"1 test: promoted 2 conv pointwise weights from F16 → F32 for CPU backend"});
    ASSERT_NE(promoted.ctx, nullptr);
    ASSERT_NE(promoted.buffer, nullptr);
    // Promotion redirects the caller's pointer to a new tensor and leaves the original in the
    // weight context, which is why looking it up by name still gives the F16 one.
    ASSERT_NE(slot1, tensor("pw1"));
    EXPECT_EQ(slot1->type, GGML_TYPE_F32);
    EXPECT_EQ(slot1->ne[0], 4);
    EXPECT_EQ(slot1->ne[1], 3);
    EXPECT_STREQ(slot1->name, "pw1");
    // Every F16 value is exact in F32, so the comparison needs no tolerance.
    EXPECT_EQ(values_of(slot1), test::dequantized(GGML_TYPE_F16, a, 4));
    EXPECT_EQ(values_of(slot2), test::dequantized(GGML_TYPE_F16, b, 6));
}

}  // namespace
}  // namespace sornak
