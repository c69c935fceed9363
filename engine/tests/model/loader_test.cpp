// Model loading end to end through the public call: the file sniff, every refusal with its status
// and message, the registry, the role check and exception containment. A test-only architecture
// whose load hook obeys "test." keys of the file stands in for a real family.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/gguf_meta.h"
#include "model/arch_descriptors.h"
#include "model/load_context.h"
#include "model/model.h"
#include "model/registry.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"
#include "support/numpy_ref.h"
#include "support/whisper_bin_writer.h"

namespace sornak {
namespace {

using test::GgufWriter;
using test::le32;
using test::LogCapture;
using test::TempDir;

// Counts TestModel objects alive. A value other than 0 after a refused load or a free means that a
// model leaked or was destroyed twice.
int g_live_models = 0;
// The parameters the load hook last received, so tests can see what the public call passed on.
sornak_model_load_params g_seen_params{};

// Adds nothing to the base but the count kept by its constructor and destructor.
class TestModel : public sornak_model {
  public:
    TestModel() { ++g_live_models; }
    ~TestModel() override { --g_live_models; }
};

// This stub and the next exist so that an architecture can have the two hooks the ASR role
// requires. The tests here load models but never open a session or run one.
sornak_status no_session(sornak_model *, const sornak_session_params *, sornak_session **) {
    return SORNAK_STATUS_NOT_IMPLEMENTED;
}
sornak_status no_run(sornak_session *, const float *, int, const sornak_run_params *) {
    return SORNAK_STATUS_NOT_IMPLEMENTED;
}

// Creates a model as the file's test keys say: test.roles (u32), test.status (i32, returned
// after leaving the model in *out), test.throw ("bad_alloc", "runtime" or "other", thrown after
// leaving the model in *out).
sornak_status test_load(const LoadContext * ctx, const sornak_model_load_params * params, sornak_model ** out);

// An empty table is enough, since the role check asks for a table and no test here calls through
// it.
const sornak_diarize_ops kDiarizeTable{};
// Four descriptors, each differing in what it offers: both ASR hooks, a load hook alone, a load
// hook with a diarize table, and nothing but a name. The refusal tests choose the one that lacks
// what they need.
const sornak_arch_ops kAsrArch{.name = "sornak_test", .load = test_load, .init_context = no_session, .run = no_run};
const sornak_arch_ops kBareArch{.name = "sornak_test_bare", .load = test_load};
const sornak_arch_ops kDiarizerArch{.name = "sornak_test_diarizer", .load = test_load, .diarize_ops = &kDiarizeTable};
const sornak_arch_ops kNoLoadArch{.name = "sornak_test_noload"};

// Publishes the model through *out before reading the keys that may make it fail, so every failure
// path leaves a partly built model that the caller has to destroy.
sornak_status test_load(const LoadContext * ctx, const sornak_model_load_params * params, sornak_model ** out) {
    g_seen_params = *params;
    auto * model = new TestModel;
    // The role check works from the descriptor, so the model has to carry the registered one for
    // its hooks and tables to be seen.
    model->descriptor = find_arch_ops(ctx->architecture.c_str());
    model->variant = ctx->variant.empty() ? "test-default" : ctx->variant;
    *out = model;
    const gguf_context * g = ctx->gguf();
    // Both defaults matter: the getters leave them alone when a key is absent, so a file with no
    // test keys reports no roles and returns success.
    int32_t roles = 0, status = 0;
    gguf_try_u32(g, "test.roles", &roles);
    gguf_try_int(g, "test.status", &status);
    model->roles = static_cast<uint32_t>(roles);
    std::string what;
    // Only the answer 1 means a string was read; an absent key answers 0 and the hook goes on to
    // return its status.
    if (gguf_try_string(g, "test.throw", &what) == 1) {
        if (what == "bad_alloc") throw std::bad_alloc();
        if (what == "runtime") throw std::runtime_error("boom");
        // An int does not derive from std::exception, so only a catch-all handler can stop it.
        throw 42;
    }
    return static_cast<sornak_status>(status);
}

// Registers the test architectures for the whole suite and gives each test a temporary directory
// with helpers that write model files into it.
class LoaderTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        for (const auto * ops : {&kAsrArch, &kBareArch, &kDiarizerArch, &kNoLoadArch}) testing::register_test_arch(ops);
    }
    // Takes the descriptors out again, so that they cannot be found by suites running later in the
    // same process.
    static void TearDownTestSuite() {
        for (const auto * ops : {&kAsrArch, &kBareArch, &kDiarizerArch, &kNoLoadArch})
            testing::unregister_test_arch(ops);
    }

    // The stream is a temporary, destroyed at the end of its statement, so the bytes are flushed
    // and the file closed before the path is handed back. Binary mode keeps the bytes exactly as
    // given.
    std::string write_bytes(const std::string & name, const std::string & bytes) {
        const std::string path = dir.file(name);
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::string write_gguf(const std::string & name, GgufWriter & w) {
        const std::string path = dir.file(name);
        w.write(path);
        return path;
    }
    // Writes a file whose only key is the architecture name, the least that gets a load as far as
    // the registry lookup. The name also becomes the file name, so an empty one gives ".gguf".
    std::string arch_file(const std::string & arch) {
        GgufWriter w;
        w.str("general.architecture", arch);
        return write_gguf(arch + ".gguf", w);
    }

    TempDir dir;
};

// Every row must yield its status, a null model and exactly one log line.
TEST_F(LoaderTest, RefusalsByStatusAndMessage) {
    GgufWriter no_arch, int_arch, int_variant;
    no_arch.str("stt.variant", "x");
    int_arch.u32("general.architecture", 1);
    int_variant.str("general.architecture", "sornak_test").i32("stt.variant", 3);
    // Files that open with this magic go to the legacy loaders. Only a following length of 10 with
    // the full tag "silero-16k" selects the Silero one; a tag cut to nine bytes or spelled
    // differently falls through to the Whisper loader, which is why those rows expect its "short
    // read on hparams".
    const std::string ggml_magic = le32(0x67676d6c);

    struct Case {
        std::string what, path;
        sornak_status status;
        std::string message;  // the one log line expected
    };
    // The rows follow a load from opening the file to calling the hook. Architecture names match
    // exactly, so "Parakeet" is as unknown as an empty name. In the legacy Whisper row the first
    // number after the magic is read as n_vocab, 51865, and the zero bytes behind it give the
    // zeros in the message.
    const std::vector<Case> cases = {
        {"missing file", dir.file("absent.gguf"), SORNAK_STATUS_FILE_NOT_FOUND,
         "3 sornak_model_load_file: file not found: " + dir.file("absent.gguf")},
        {"directory", dir.path().string(), SORNAK_STATUS_GGUF_LOAD_ERROR,
         "3 sornak_model_load_file: cannot read " + dir.path().string()},
        {"3-byte file", write_bytes("short", "GGU"), SORNAK_STATUS_GGUF_LOAD_ERROR,
         "3 sornak_model_load_file: " + dir.file("short") + " is shorter than 4 bytes"},
        {"not GGUF", write_bytes("junk", "this is no model file"), SORNAK_STATUS_GGUF_LOAD_ERROR,
         "3 sornak_model_load_file: " + dir.file("junk") + " is not a readable GGUF file"},
        {"no architecture", write_gguf("no_arch", no_arch), SORNAK_STATUS_GGUF_LOAD_ERROR,
         "3 sornak_model_load_file: " + dir.file("no_arch") + " has no general.architecture string"},
        {"architecture not a string", write_gguf("int_arch", int_arch), SORNAK_STATUS_GGUF_LOAD_ERROR,
         "3 sornak_model_load_file: " + dir.file("int_arch") + " has no general.architecture string"},
        {"variant not a string", write_gguf("int_variant", int_variant), SORNAK_STATUS_GGUF_LOAD_ERROR,
         "3 sornak_model_load_file: stt.variant of " + dir.file("int_variant") + " is not a string"},
        {"capitalised name", arch_file("Parakeet"), SORNAK_STATUS_UNSUPPORTED_ARCHITECTURE,
         "3 sornak_model_load_file: unsupported architecture 'Parakeet'"},
        {"empty name", arch_file(""), SORNAK_STATUS_UNSUPPORTED_ARCHITECTURE,
         "3 sornak_model_load_file: unsupported architecture ''"},
        {"descriptor without load hook", arch_file("sornak_test_noload"), SORNAK_STATUS_NOT_IMPLEMENTED,
         "3 sornak_model_load_file: arch 'sornak_test_noload' has no load hook"},
        {"legacy silero", write_bytes("vad.bin", ggml_magic + le32(10) + "silero-16k" + std::string(64, '\1')),
         SORNAK_STATUS_GGUF_LOAD_ERROR, "3 silero_vad: invalid or unsupported Silero .bin"},
        {"legacy whisper", write_bytes("w.bin", ggml_magic + le32(51865) + std::string(64, '\0')),
         SORNAK_STATUS_UNSUPPORTED_ARCHITECTURE,
         "3 whisper-bin: hparams do not match a known Whisper geometry (n_audio_layer=0 n_text_layer=0 n_mels=0 "
         "n_vocab=51865) — refusing to load as Whisper"},
        {"magic only", write_bytes("m.bin", ggml_magic), SORNAK_STATUS_GGUF_LOAD_ERROR,
         "3 whisper-bin: short read on hparams"},
        {"silero tag cut short", write_bytes("cut.bin", ggml_magic + le32(10) + "silero-16"),
         SORNAK_STATUS_GGUF_LOAD_ERROR, "3 whisper-bin: short read on hparams"},
        {"other tag of length 10", write_bytes("tag.bin", ggml_magic + le32(10) + "silero-8kk"),
         SORNAK_STATUS_GGUF_LOAD_ERROR, "3 whisper-bin: short read on hparams"},
    };
    for (const Case & c : cases) {
        LogCapture log;
        // The address of the log is just a handy non-null value and is never dereferenced as a
        // model.
        sornak_model * model = reinterpret_cast<sornak_model *>(&log);  // must be overwritten
        EXPECT_EQ(sornak_model_load_file(c.path.c_str(), nullptr, &model), c.status) << c.what;
        EXPECT_EQ(model, nullptr) << c.what;
        EXPECT_EQ(log.lines, std::vector<std::string>{c.message}) << c.what;
    }
}

// Uses a file that would load, so each refusal comes from the arguments alone.
TEST_F(LoaderTest, ArgumentAndRecordChecksDoNotLog) {
    const std::string path = arch_file("sornak_test");
    LogCapture log;
    EXPECT_EQ(sornak_model_load_file(path.c_str(), nullptr, nullptr), SORNAK_STATUS_INVALID_ARGUMENT);
    sornak_model * model = reinterpret_cast<sornak_model *>(&log);
    EXPECT_EQ(sornak_model_load_file(nullptr, nullptr, &model), SORNAK_STATUS_INVALID_ARGUMENT);
    // A null path still clears the output, so a caller never keeps the stale pointer it passed in.
    EXPECT_EQ(model, nullptr);
    sornak_model_load_params params;
    sornak_model_load_params_init(&params);
    // One byte less than the 24-byte record that the next test shows being accepted.
    params.struct_size = 23;
    EXPECT_EQ(sornak_model_load_file(path.c_str(), &params, &model), SORNAK_STATUS_BAD_STRUCT_SIZE);
    // Null arguments and a bad record size are silent. This has to be checked here because the
    // invalid backend request below does log.
    EXPECT_TRUE(log.lines.empty());

    // Restores a valid struct_size; with 23 still in place the call would be refused for its size
    // and the backend request would not be the cause.
    sornak_model_load_params_init(&params);
    params.backend_request = 7;
    EXPECT_EQ(sornak_model_load_file(path.c_str(), &params, &model), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(log.lines, std::vector<std::string>{"3 sornak_model_load_file: invalid backend request 7"});
    EXPECT_EQ(g_live_models, 0);
}

// Passes hand-built records of several sizes, standing for callers whose struct is shorter or
// longer than the engine's, and inspects what the hook received.
TEST_F(LoaderTest, LoadParametersReachTheHookAsAValidatedCopy) {
    const std::string path = arch_file("sornak_test");
    struct Case {
        uint64_t size;
        unsigned char mmap_byte;
        bool disable_mmap;
    };
    // A 24-byte record ends before disable_mmap; any non-zero byte counts as true.
    for (const Case c : {Case{24, 1, false}, Case{32, 2, true}, Case{40, 0, false}}) {
        // Holds the largest case, 40 bytes. The size goes at offset 0, the backend request at 8
        // and the mmap byte at 24. With size 24 the byte at 24 lies just outside the record, so
        // its 1 must be ignored; with size 32 it counts, and 2 becomes true; size 40 shows that a
        // longer record is accepted.
        unsigned char record[40] = {};
        std::memcpy(record, &c.size, 8);
        const uint32_t request = SORNAK_BACKEND_CPU;
        std::memcpy(record + 8, &request, 4);
        record[24] = c.mmap_byte;
        sornak_model * model = nullptr;
        ASSERT_EQ(sornak_model_load_file(path.c_str(), reinterpret_cast<sornak_model_load_params *>(record), &model),
                  SORNAK_STATUS_OK)
            << c.size;
        EXPECT_EQ(g_seen_params.backend_request, SORNAK_BACKEND_CPU);
        // The raw byte is copied out rather than read as a bool, so that an unnormalised 2 would
        // be seen as 2. The hook must get exactly 0 or 1.
        unsigned char seen = 0;
        std::memcpy(&seen, &g_seen_params.disable_mmap, 1);
        EXPECT_EQ(seen, c.disable_mmap ? 1 : 0) << c.size;
        sornak_model_free(model);
    }
    // Null parameters reach the hook as a full default record, never as a null pointer.
    sornak_model * model = nullptr;
    ASSERT_EQ(sornak_model_load_file(path.c_str(), nullptr, &model), SORNAK_STATUS_OK);
    EXPECT_EQ(g_seen_params.struct_size, sizeof(sornak_model_load_params));
    EXPECT_EQ(g_seen_params.backend_request, SORNAK_BACKEND_AUTO);
    sornak_model_free(model);
    EXPECT_EQ(g_live_models, 0);
}

// Follows a good load through to the finished model: its role, its variant and the strings kept
// from the file.
TEST_F(LoaderTest, SuccessfulLoadCopiesStringKeysAndBecomesAsr) {
    GgufWriter w;
    w.str("general.architecture", "sornak_test").str("general.name", "tiny").u32("test.roles", 0);
    w.str("stt.note", "kept").strs("general.languages", {"en"});
    const std::string path = write_gguf("ok.gguf", w);
    sornak_model * model = nullptr;
    LogCapture log;
    ASSERT_EQ(sornak_model_load_file(path.c_str(), nullptr, &model), SORNAK_STATUS_OK);
    ASSERT_NE(model, nullptr);
    // The hook set roles to 0. Because this architecture has both the init_context and run hooks,
    // the loader fills in the ASR role.
    EXPECT_EQ(model->roles, SORNAK_ROLE_ASR);
    EXPECT_EQ(model->variant, "test-default");
    // Only scalar strings are copied: the UINT32 "test.roles" and the string array
    // "general.languages" are left out.
    EXPECT_EQ(model->string_keys,
              (std::map<std::string, std::string>{
                  {"general.architecture", "sornak_test"}, {"general.name", "tiny"}, {"stt.note", "kept"}}));
    EXPECT_TRUE(log.lines.empty());
    sornak_model_free(model);

    // The same architecture with a variant key: the file's value reaches the hook and replaces its
    // "test-default" fallback.
    GgufWriter v;
    v.str("general.architecture", "sornak_test").str("stt.variant", "tiny-v2");
    const std::string vpath = write_gguf("variant.gguf", v);
    ASSERT_EQ(sornak_model_load_file(vpath.c_str(), nullptr, &model), SORNAK_STATUS_OK);
    EXPECT_EQ(model->variant, "tiny-v2");
    sornak_model_free(model);
    EXPECT_EQ(g_live_models, 0);
}

// Drives the hook through the file's test keys so that it fails, throws or claims roles its
// descriptor cannot serve. Whichever way the load ends, the caller must get a null model and the
// partial one must be gone.
TEST_F(LoaderTest, RoleCheckAndHookFailuresDestroyThePartialModel) {
    struct Case {
        std::string what, arch;
        uint32_t roles;
        int32_t status;
        const char * thrown;
        sornak_status expected;
        std::string message;  // empty: no log line
    };
    // Roles are bits: 1 is ASR, 2 diarization, 4 language identification and 8 voice activity, so
    // 16 is unknown. Roles 6 is 2 + 4 on the architecture that has a diarize table; the first bit
    // passes and the message names the missing langid table. Roles 0 is refused here only because
    // the bare architecture lacks the ASR hooks that would supply a default role.
    const std::vector<Case> cases = {
        {"unknown role bit", "sornak_test", 16, 0, nullptr, SORNAK_STATUS_NOT_IMPLEMENTED,
         "3 sornak_model_load_file: arch 'sornak_test' sets an unknown role bit (roles 0x10)"},
        {"no role and no ASR hooks", "sornak_test_bare", 0, 0, nullptr, SORNAK_STATUS_NOT_IMPLEMENTED,
         "3 sornak_model_load_file: arch 'sornak_test_bare' serves no role (roles 0x0)"},
        {"ASR without hooks", "sornak_test_bare", 1, 0, nullptr, SORNAK_STATUS_NOT_IMPLEMENTED,
         "3 sornak_model_load_file: arch 'sornak_test_bare' sets the ASR role without init_context / run hooks "
         "(roles 0x1)"},
        {"diarizer without table", "sornak_test_bare", 2, 0, nullptr, SORNAK_STATUS_NOT_IMPLEMENTED,
         "3 sornak_model_load_file: arch 'sornak_test_bare' sets the DIARIZE role without a diarize ops table "
         "(roles 0x2)"},
        {"language id without table", "sornak_test_diarizer", 6, 0, nullptr, SORNAK_STATUS_NOT_IMPLEMENTED,
         "3 sornak_model_load_file: arch 'sornak_test_diarizer' sets the LANGID role without a langid ops table "
         "(roles 0x6)"},
        {"voice activity without table", "sornak_test_diarizer", 8, 0, nullptr, SORNAK_STATUS_NOT_IMPLEMENTED,
         "3 sornak_model_load_file: arch 'sornak_test_diarizer' sets the VAD role without a vad ops table "
         "(roles 0x8)"},
        {"hook status with a model left behind", "sornak_test", 0, 4, nullptr, SORNAK_STATUS_GGUF_LOAD_ERROR, ""},
        {"allocation failure", "sornak_test", 0, 0, "bad_alloc", SORNAK_STATUS_OUT_OF_MEMORY,
         "3 sornak_model_load_file: out of memory"},
        {"standard exception", "sornak_test", 0, 0, "runtime", SORNAK_STATUS_BACKEND_ERROR,
         "3 sornak_model_load_file: caught backend exception: boom"},
        {"other exception", "sornak_test", 0, 0, "other", SORNAK_STATUS_BACKEND_ERROR,
         "3 sornak_model_load_file: caught unknown backend exception"},
    };
    for (const Case & c : cases) {
        GgufWriter w;
        // Roles and status are written in every row, zeros included; the throw key is added only
        // where a row asks for it, since its mere presence as a string makes the hook throw.
        w.str("general.architecture", c.arch).u32("test.roles", c.roles).i32("test.status", c.status);
        if (c.thrown) w.str("test.throw", c.thrown);
        const std::string path = write_gguf("roles.gguf", w);
        LogCapture log;
        sornak_model * model = nullptr;
        EXPECT_EQ(sornak_model_load_file(path.c_str(), nullptr, &model), c.expected) << c.what;
        EXPECT_EQ(model, nullptr) << c.what;
        // The hook always creates a model before failing, so a zero count shows that the loader
        // destroyed it.
        EXPECT_EQ(g_live_models, 0) << c.what;
        // A failing status returned by the hook adds no line of the loader's own, so that row
        // expects an empty log.
        EXPECT_EQ(log.lines, c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message})
            << c.what;
    }

    // A diarizer with its table passes the check as it is.
    GgufWriter w;
    w.str("general.architecture", "sornak_test_diarizer").u32("test.roles", SORNAK_ROLE_DIARIZE);
    const std::string path = write_gguf("diarizer.gguf", w);
    sornak_model * model = nullptr;
    ASSERT_EQ(sornak_model_load_file(path.c_str(), nullptr, &model), SORNAK_STATUS_OK);
    // The role stays as the hook set it; the ASR default applies to a model that sets none.
    EXPECT_EQ(model->roles, SORNAK_ROLE_DIARIZE);
    sornak_model_free(model);
}

// Ties the built-in table to a fixed list of names and checks that a file with nothing but an
// architecture name never loads.
TEST_F(LoaderTest, EveryBuiltInArchitectureIsRefusedUntilItsFamilyIsBuilt) {
    // The order counts as well as the spelling, because the names are compared with the table
    // index by index.
    const std::vector<std::string> names = {
        "parakeet",         "cohere_asr",  "canary",     "qwen3_asr",           "voxtral",
        "voxtral_realtime", "canary_qwen", "whisper",    "moonshine",           "moonshine_streaming",
        "sensevoice",       "funasr_nano", "gigaam",     "granite_speech",      "granite_speech_nar",
        "medasr",           "moss",        "sortformer", "granite_speech5_ctc", "ecapa_tdnn",
        "silero_vad",
    };
    const auto table = builtin_arch_ops();
    // Fatal on mismatch, since the loop below indexes the table by the length of this list.
    ASSERT_EQ(table.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(table[i]->name, names[i]);
        // Compares addresses: a lookup by name must return the table's own descriptor, not an
        // equal copy.
        EXPECT_EQ(find_arch_ops(names[i].c_str()), table[i]);
        // A built architecture refuses this key-less file for its own reasons; one not built yet
        // refuses it as unsupported, with the placeholder's one line.
        const std::string path = arch_file(names[i]);
        LogCapture log;
        sornak_model * model = nullptr;
        const sornak_status status = sornak_model_load_file(path.c_str(), nullptr, &model);
        EXPECT_NE(status, SORNAK_STATUS_OK) << names[i];
        EXPECT_EQ(model, nullptr);
        const std::string placeholder = "3 " + names[i] + ": unsupported architecture (not built into this engine)";
        // The placeholder line and the unsupported status must go together: with that status it is
        // the only line, and with any other failure it must not appear.
        if (status == SORNAK_STATUS_UNSUPPORTED_ARCHITECTURE)
            EXPECT_EQ(log.lines, std::vector<std::string>{placeholder}) << names[i];
        else
            EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), placeholder), 0) << names[i];
    }
    // The descriptors are also reachable by namespace, and these must be the very objects the
    // registry returns. The namespace need not match the architecture name, as granite5_ctc shows.
    EXPECT_EQ(&parakeet::arch_ops, find_arch_ops("parakeet"));
    EXPECT_EQ(&granite5_ctc::arch_ops, find_arch_ops("granite_speech5_ctc"));
    EXPECT_EQ(find_arch_ops(nullptr), nullptr);
    // The trailing space makes this a different name: the lookup does not trim or match prefixes.
    EXPECT_EQ(find_arch_ops("whisper "), nullptr);
}

// Calls the legacy loaders directly. Unlike the public call, which clears its output on a null
// path, they leave it alone when they refuse their arguments.
TEST(LegacyLoaderTest, ArgumentContract) {
    sornak_model_load_params params;
    sornak_model_load_params_init(&params);
    // Borrows the address of params as a recognisable pointer value that is compared but never
    // followed.
    auto * sentinel = reinterpret_cast<sornak_model *>(&params);
    // Both loaders share one signature, so the same checks run on each.
    for (auto * load : {&whisper::load_legacy_bin, &silero_vad::load_legacy_bin}) {
        sornak_model * out = sentinel;
        EXPECT_EQ(load(nullptr, &params, &out), SORNAK_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(out, sentinel);  // untouched
        EXPECT_EQ(load("x", &params, nullptr), SORNAK_STATUS_INVALID_ARGUMENT);
    }
    // The silero loader takes null parameters as the defaults (its own tests cover that).
    sornak_model * out = sentinel;
    EXPECT_EQ(whisper::load_legacy_bin("x", nullptr, &out), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(out, sentinel);
}

// Without a model or a descriptor the check has no architecture to name, and it refuses with a
// status alone.
TEST(CheckModelRolesTest, MissingModelOrDescriptorIsNotImplementedWithoutMessage) {
    LogCapture log;
    EXPECT_EQ(check_model_roles(nullptr), SORNAK_STATUS_NOT_IMPLEMENTED);
    // A default-constructed model has had no load hook run on it to set a descriptor.
    sornak_model m;
    EXPECT_EQ(check_model_roles(&m), SORNAK_STATUS_NOT_IMPLEMENTED);
    EXPECT_TRUE(log.lines.empty());
}

}  // namespace
}  // namespace sornak
