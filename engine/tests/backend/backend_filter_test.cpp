// SORNAK_BACKENDS and the back-end loader: which modules may load, what is said about the rest,
// and that the CPU variant loaded is the best this processor runs. Each case runs in its own
// process, since the allow-list is read once and modules stay loaded.
#include <dlfcn.h>
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend_filter.h"
#include "backend/backend_loader.h"
#include "support/isolated.h"
#include "support/log_lines.h"
#include "support/numpy_ref.h"

namespace sornak {
namespace {

namespace fs = std::filesystem;

// The allow-list and the loaded modules are per process: a child inherits them from a parent
// that already loaded back ends (a whole-binary run), and would then test nothing.
#define SKIP_UNLESS_FRESH_PROCESS()                                                                   \
    if (ggml_backend_reg_count() != 0)                                                                \
    GTEST_SKIP() << "back ends were loaded earlier in this process; run this test on its own (ctest " \
                    "does)"

std::string excluded_line(const char * name) {
    return "L4 backend '" + std::string(name) + "' not registered: excluded by allowed-backend mask\n";
}

std::string unknown_names_line(const std::string & value, const std::string & effective) {
    return "L3 SORNAK_BACKENDS='" + value + "': unknown backend name(s) ignored; it now allows: " + effective +
           " (valid: cpu, metal, vulkan, cuda, rocm, other, all)\n";
}

TEST(BackendFilterTest, AllowListMasksAndMessages) {
    SKIP_UNLESS_FRESH_PROCESS();
    struct Asked {
        const char * name;  // may be null
        bool allowed;
    };
    struct Case {
        std::optional<std::string> value;
        std::vector<Asked> asked;
        std::string expected_messages;  // besides one exclusion line per refused name
    };
    const std::vector<Case> cases = {
        {std::nullopt,
         {{"cpu", true},
          {"metal", true},
          {"Vulkan", true},
          {"cuda", true},
          {"hip", true},
          {"rpc", true},
          {nullptr, true}},
         ""},
        {"", {{"metal", true}, {"rpc", true}}, ""},
        {"metal", {{"cpu", true}, {"blas", true}, {"zendnn", true}, {"metal", true}, {"vulkan", false}}, ""},
        {"cpu", {{"Metal", false}, {"CPU", true}, {nullptr, false}}, ""},
        {"CPU, Metal", {{"metal", true}, {"vulkan", false}}, ""},
        {"gpu", {{"cpu", true}, {"metal", false}}, unknown_names_line("gpu", "cpu")},
        {"all,foo", {{"vulkan", true}, {"rpc", true}}, unknown_names_line("all,foo", "all")},
        {"rocm", {{"hip", true}, {"HIP", true}, {"cuda", false}}, ""},
        {" ,\t,", {{"cpu", true}, {"metal", false}}, ""},
        {"vulkan bogus other",
         {{"rpc", true}, {nullptr, true}, {"cuda", false}},
         unknown_names_line("vulkan bogus other", "cpu,vulkan,other")},
        {"Metal\tROCM,cuda,x", {{"vulkan", false}}, unknown_names_line("Metal\tROCM,cuda,x", "cpu,metal,cuda,rocm")},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        std::string expected = c.expected_messages;
        int expected_bits = 0;
        for (size_t i = 0; i < c.asked.size(); ++i) {
            if (c.asked[i].allowed)
                expected_bits |= 1 << i;
            else
                expected += excluded_line(c.asked[i].name ? c.asked[i].name : "(null)");
        }
        const auto r = test::run_isolated({{"SORNAK_BACKENDS", c.value}}, [&] {
            test::log_lines_to_stderr();
            int bits = 0;
            for (size_t i = 0; i < c.asked.size(); ++i)
                if (backend_registration_filter(c.asked[i].name)) bits |= 1 << i;
            return bits;
        });
        EXPECT_EQ(r.exit_code, expected_bits);
        EXPECT_EQ(r.output, expected);
    }
}

TEST(BackendFilterTest, WithoutACallbackAnExclusionIsSilent) {
    SKIP_UNLESS_FRESH_PROCESS();
    const auto r = test::run_isolated({{"SORNAK_BACKENDS", "cpu"}},
                                      [] { return backend_registration_filter("metal") == 0 ? 0 : 1; });
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, "");
}

TEST(BackendFilterTest, BitsOfRegistrationNames) {
    const std::vector<std::pair<const char *, uint32_t>> table = {
        {"cpu", 1},
        {"BLAS", 1},
        {"zendnn", 1},
        {"metal", 2},
        {"Vulkan", 4},
        {"cuda", 8},
        {"hip", 16},
        {"rocm", 0x80000000u},
        {"vulkan0", 0x80000000u},
        {"", 0x80000000u},
        {nullptr, 0x80000000u},
    };
    for (const auto & [name, bit] : table) EXPECT_EQ(backend_bit_of(name), bit) << (name ? name : "(null)");
}

// A folder of links to chosen modules of ggml's back-end folder, and anything else asked for.
struct ModuleFolder {
    test::TempDir dir;
    void link(const std::string & file) {
        fs::create_symlink(fs::path(SORNAK_GGML_BACKEND_DIR) / file, dir.path() / file);
    }
    void link_cpu_variants() {
        for (const auto & e : fs::directory_iterator(SORNAK_GGML_BACKEND_DIR)) {
            const std::string file = e.path().filename().string();
            if (file.starts_with("libggml-cpu")) link(file);
        }
    }
};

// The module file a registered back end was loaded from.
std::string module_of(ggml_backend_reg_t reg) {
    Dl_info info{};
    if (!reg || !dladdr(reg, &info) || !info.dli_fname) return "";
    return fs::path(info.dli_fname).filename().string();
}

TEST(BackendLoaderTest, AsksTheFilterBeforeEachModuleAndLoadsOnlyWhatItAllows) {
    SKIP_UNLESS_FRESH_PROCESS();
    ModuleFolder folder;
    folder.link_cpu_variants();
    folder.link("libggml-blas.so");
    folder.link("libggml-vulkan.so");
    {
        std::ofstream(folder.dir.file("libggml-broken.so")) << "not a shared object";
        std::ofstream(folder.dir.file("README")) << "not a module";
    }
    const auto r = test::run_isolated({{"SORNAK_BACKEND_DIR", folder.dir.path().string()}}, [] {
        static std::string asked;
        set_backend_filter([](const char * name) {
            asked += std::string(name) + ";";
            return std::string(name) == "blas" ? 0 : 1;
        });
        load_backends();
        load_backends();  // once per process
        std::fprintf(stderr, "asked %s cpu=%d blas=%d\n", asked.c_str(), ggml_backend_reg_by_name("CPU") != nullptr,
                     ggml_backend_reg_by_name("BLAS") != nullptr);
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0);
    // Nothing else on stderr: a module that fails to load (a GPU module on a machine without a
    // GPU, a broken file) is no error of the engine's.
    EXPECT_EQ(r.output, "asked cpu;blas;broken;vulkan; cpu=1 blas=0\n");
}

TEST(BackendLoaderTest, LoadsTheBestCpuVariantThisProcessorRuns) {
    SKIP_UNLESS_FRESH_PROCESS();
    ModuleFolder folder;
    folder.link_cpu_variants();
    const auto r = test::run_isolated({{"SORNAK_BACKEND_DIR", folder.dir.path().string()}}, [] {
        load_backends();
        std::fprintf(stderr, "%s", module_of(ggml_backend_reg_by_name("CPU")).c_str());
        return 0;
    });
    ASSERT_EQ(r.exit_code, 0);
    // Each variant judges this processor itself; 0 means it cannot run here.
    std::string best;
    int best_score = 0;
    for (const auto & e : fs::directory_iterator(folder.dir.path())) {
        void * handle = dlopen(e.path().c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << e.path();
        auto score_fn = reinterpret_cast<int (*)()>(dlsym(handle, "ggml_backend_score"));
        ASSERT_NE(score_fn, nullptr) << e.path();
        const int score = score_fn();
        dlclose(handle);
        if (score > best_score) best_score = score, best = e.path().filename().string();
    }
    ASSERT_GT(best_score, 0);
    EXPECT_EQ(r.output, best);
}

TEST(BackendLoaderTest, SornakBackendsExcludesModulesBeforeTheyLoad) {
    SKIP_UNLESS_FRESH_PROCESS();
    ModuleFolder folder;
    folder.link("libggml-cpu-x64.so");
    folder.link("libggml-blas.so");
    folder.link("libggml-vulkan.so");
    const auto r =
        test::run_isolated({{"SORNAK_BACKEND_DIR", folder.dir.path().string()}, {"SORNAK_BACKENDS", "cpu"}}, [] {
            test::log_lines_to_stderr();
            load_backends();
            // Only the filter's own lines: the loader's debug lines are not what this checks.
            return (ggml_backend_reg_by_name("CPU") ? 0 : 1) | (ggml_backend_reg_by_name("BLAS") ? 0 : 2) |
                   (ggml_backend_reg_by_name("Vulkan") ? 4 : 0);
        });
    EXPECT_EQ(r.exit_code, 0);
    // Only vulkan is excluded; the other lines are ggml's own, at debug level.
    const std::string excluded = excluded_line("vulkan");
    const size_t at = r.output.find(excluded);
    ASSERT_NE(at, std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("excluded by allowed-backend mask"), at + excluded.find("excluded by")) << r.output;
    EXPECT_EQ(r.output.find("excluded by allowed-backend mask", at + excluded.size()), std::string::npos) << r.output;
}

TEST(BackendLoaderTest, DefaultFolderLoadsQuietly) {
    SKIP_UNLESS_FRESH_PROCESS();
    const auto r = test::run_isolated({{"SORNAK_BACKEND_DIR", std::nullopt}, {"SORNAK_BACKENDS", std::nullopt}}, [] {
        load_backends();
        return ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU) ? 0 : 1;
    });
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, "");
}

TEST(BackendLoaderTest, ABackEndTheHostRegisteredIsNotLoadedTwice) {
    SKIP_UNLESS_FRESH_PROCESS();
    ModuleFolder folder;
    folder.link_cpu_variants();
    const auto r = test::run_isolated({{"SORNAK_BACKEND_DIR", folder.dir.path().string()}}, [] {
        if (!ggml_backend_load((fs::path(SORNAK_GGML_BACKEND_DIR) / "libggml-cpu-x64.so").c_str())) return 10;
        load_backends();
        int cpus = 0;
        for (size_t i = 0; i < ggml_backend_dev_count(); ++i)
            cpus += ggml_backend_dev_type(ggml_backend_dev_get(i)) == GGML_BACKEND_DEVICE_TYPE_CPU;
        return cpus;
    });
    EXPECT_EQ(r.exit_code, 1);
}

}  // namespace
}  // namespace sornak
