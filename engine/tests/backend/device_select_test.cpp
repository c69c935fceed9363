// Device selection on a machine without a GPU: what each request gets, and the exact status and
// message of each request that must fail. Each case runs in its own process so that its messages
// and switches are its own.
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend_loader.h"
#include "backend/device_select.h"
#include "support/isolated.h"
#include "support/log_lines.h"
#include "support/numpy_ref.h"

namespace sornak {
namespace {

// Checks how ggml devices are sorted into kinds and how GPUs are ordered, using tables in the test
// process, and then runs whole selections in child processes. For those, run_select loads the back
// ends, obtains the device a case asks for, calls select_backends and prints the outcome to stderr
// behind the logged messages. A single string comparison thus covers the messages, their order and
// the result. The device type decides before the registry name does: a CPU device registered as
// "Vulkan" is still a CPU, and a GPU whose name matches nothing becomes the generic kind.
TEST(DeviceKindTest, ClassifiesByTypeAndRegistryName) {
    struct Case {
        enum ggml_backend_dev_type type;
        const char * registry;
        BackendKind kind;
    };
    const std::vector<Case> cases = {
        {GGML_BACKEND_DEVICE_TYPE_CPU, "CPU", kBackendCpu},
        {GGML_BACKEND_DEVICE_TYPE_CPU, "Vulkan", kBackendCpu},
        {GGML_BACKEND_DEVICE_TYPE_ACCEL, "BLAS", kBackendAccel},
        {GGML_BACKEND_DEVICE_TYPE_GPU, "MTL0", kBackendMetal},
        {GGML_BACKEND_DEVICE_TYPE_GPU, "Metal", kBackendMetal},
        {GGML_BACKEND_DEVICE_TYPE_IGPU, "Vulkan", kBackendVulkan},
        {GGML_BACKEND_DEVICE_TYPE_GPU, "CUDA", kBackendCuda},
        {GGML_BACKEND_DEVICE_TYPE_GPU, "ROCm", kBackendRocm},
        {GGML_BACKEND_DEVICE_TYPE_GPU, "SYCL", kBackendSycl},
        {GGML_BACKEND_DEVICE_TYPE_GPU, "vulkan", kBackendGpu},  // case matters
        {GGML_BACKEND_DEVICE_TYPE_GPU, "OpenCL", kBackendGpu},
        {GGML_BACKEND_DEVICE_TYPE_IGPU, nullptr, kBackendGpu},
        {GGML_BACKEND_DEVICE_TYPE_META, "CPU", kBackendNone},
    };
    for (const Case & c : cases)
        EXPECT_EQ(classify_device(c.type, c.registry), c.kind) << c.type << " " << (c.registry ? c.registry : "-");
    EXPECT_EQ(device_kind(nullptr), kBackendNone);
    EXPECT_STREQ(backend_kind_name(kBackendRocm), "rocm");
    EXPECT_STREQ(backend_kind_name(kBackendGpu), "gpu");
    EXPECT_STREQ(backend_kind_name(0), "unknown");
    EXPECT_STREQ(backend_kind_name(9), "unknown");
}

// gpu_device_order returns positions in the list, not devices. It keeps the given order within
// each group and drops CPUs and accelerators.
TEST(DeviceKindTest, GpusComeBeforeIntegratedGpus) {
    using T = std::vector<enum ggml_backend_dev_type>;
    constexpr auto C = GGML_BACKEND_DEVICE_TYPE_CPU, G = GGML_BACKEND_DEVICE_TYPE_GPU,
                   I = GGML_BACKEND_DEVICE_TYPE_IGPU, A = GGML_BACKEND_DEVICE_TYPE_ACCEL;
    // Discrete GPUs sit at positions 3 and 5 and integrated ones at 1 and 4, so the result is 3,
    // 5, 1, 4.
    EXPECT_EQ(gpu_device_order(T{C, I, A, G, I, G}), (std::vector<size_t>{3, 5, 1, 4}));
    EXPECT_EQ(gpu_device_order(T{C, A}), std::vector<size_t>{});
}

// Which device handle the child passes to the selection: none, a real CPU or accelerator, or a
// non-null pointer that ggml never handed out.
enum class Device { kNone, kCpu, kAccel, kUnregistered };

// One selection and its full expected output. In env, an empty optional stands for a variable that
// is unset in the child, as opposed to one set to an empty value.
struct SelectCase {
    const char * what;
    uint32_t request;
    Device device;
    std::map<std::string, std::optional<std::string>> env;
    // "status=S kind=K primary=P backends=A,B" after the messages the selection logged.
    std::string expected;
};

// Runs select_backends in a child and describes the outcome after the messages it logged.
std::string run_select(const SelectCase & c) {
    const auto r = test::run_isolated(c.env, [&] {
        load_backends();
        test::log_lines_to_stderr();  // after loading: only the selection's own messages
        ggml_backend_dev_t device = nullptr;
        // Its address serves as the unregistered handle. It points to a plain int, so the
        // selection has to reject it by comparing handles, without reading through it.
        int not_a_device = 0;
        if (c.device == Device::kCpu) device = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
        if (c.device == Device::kAccel) device = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_ACCEL);
        if (c.device == Device::kUnregistered) device = reinterpret_cast<ggml_backend_dev_t>(&not_a_device);
        // A device that should exist but was not found would otherwise go on as null and quietly
        // test the case without a device. The exit code 99 makes run_select report a failed child
        // instead.
        if (c.device != Device::kNone && !device) return 99;

        BackendSet set;
        const sornak_status status = select_backends(c.request, device, "parakeet", &set);
        std::string names;
        // Joined in the order of the set, which is part of what is checked: with an accelerator
        // the expected list is BLAS,CPU, the CPU last.
        for (ggml_backend_t b : set.backends) names += (names.empty() ? "" : ",") + std::string(ggml_backend_name(b));
        // The request is read back from the set, not from the case. After the invalid value 7 the
        // set therefore still shows 0, while a valid request that fails for lack of a device shows
        // its own number.
        std::fprintf(stderr, "status=%d request=%d kind=%d primary=%s backends=%s\n", status, set.request,
                     set.primary_kind, set.primary ? ggml_backend_name(set.primary) : "-", names.c_str());
        return 0;
    });
    // A child that exits with an error returns a text no expectation matches, so its exit code and
    // output appear in the failure message.
    return r.exit_code == 0 ? r.output : "child failed with " + std::to_string(r.exit_code) + ": " + r.output;
}

// This machine's ggml offers the CPU and the BLAS accelerator, and no GPU.
TEST(SelectBackendsTest, RequestsOnACpuOnlyMachine) {
    // Unsets the variables that steer loading and fault injection, so settings in the shell that
    // runs the tests cannot change the outcome.
    const std::map<std::string, std::optional<std::string>> plain = {{"SORNAK_BACKENDS", std::nullopt},
                                                                     {"SORNAK_BACKEND_DIR", std::nullopt},
                                                                     {"SORNAK_TEST_DEV_INIT_THROW", std::nullopt}};
    // Works on a copy of the plain environment, so a variable set for one case does not carry over
    // to the next.
    auto with = [&](const char * name, const char * value) {
        auto env = plain;
        env[name] = value;
        return env;
    };
    // Status 1 marks a request or device that cannot be accepted, such as an unknown number, a
    // mismatch or an accelerator as primary; status 8 marks a back end that is absent or fails to
    // start. In both, the set ends without a primary or back ends. The fault switch matches part
    // of a device name: "CP" hits CPU, "LA" hits BLAS, "GPU" hits neither and "*" hits all. Losing
    // an accelerator this way leaves a working CPU selection with status 0, while losing the
    // explicitly selected device fails it.
    const std::vector<SelectCase> cases = {
        // Without a GPU, auto takes no accelerator: the CPU's quantised products beat BLAS.
        {"auto", SORNAK_BACKEND_AUTO, Device::kNone, plain, "status=0 request=0 kind=1 primary=CPU backends=CPU\n"},
        {"cpu", SORNAK_BACKEND_CPU, Device::kNone, plain,
         "L1 parakeet: using cpu backend (strict)\n"
         "status=0 request=1 kind=1 primary=CPU backends=CPU\n"},
        {"cpu with accel", SORNAK_BACKEND_CPU_ACCEL, Device::kNone, plain,
         "L1 parakeet: using cpu backend (with accel)\n"
         "L1 parakeet: using accel backend: BLAS\n"
         "status=0 request=4 kind=1 primary=CPU backends=BLAS,CPU\n"},
        {"metal", SORNAK_BACKEND_METAL, Device::kNone, plain,
         "L3 parakeet: metal backend requested but not available\n"
         "status=8 request=2 kind=0 primary=- backends=\n"},
        {"vulkan", SORNAK_BACKEND_VULKAN, Device::kNone, plain,
         "L3 parakeet: vulkan backend requested but not available\n"
         "status=8 request=3 kind=0 primary=- backends=\n"},
        {"cuda", SORNAK_BACKEND_CUDA, Device::kNone, plain,
         "L3 parakeet: cuda backend requested but not available\n"
         "status=8 request=5 kind=0 primary=- backends=\n"},
        {"rocm", SORNAK_BACKEND_ROCM, Device::kNone, plain,
         "L3 parakeet: rocm backend requested but not available\n"
         "status=8 request=6 kind=0 primary=- backends=\n"},
        {"request 7", 7, Device::kNone, plain,
         "L3 parakeet: invalid sornak_backend_request value 7\n"
         "status=1 request=0 kind=0 primary=- backends=\n"},
        {"request 7 with a device", 7, Device::kCpu, plain,
         "L3 parakeet: invalid sornak_backend_request value 7\n"
         "status=1 request=0 kind=0 primary=- backends=\n"},
        {"cpu device, metal request", SORNAK_BACKEND_METAL, Device::kCpu, plain,
         "L3 parakeet: selected cpu device does not match requested metal backend\n"
         "status=1 request=2 kind=0 primary=- backends=\n"},
        {"cpu device, vulkan request", SORNAK_BACKEND_VULKAN, Device::kCpu, plain,
         "L3 parakeet: selected cpu device does not match requested vulkan backend\n"
         "status=1 request=3 kind=0 primary=- backends=\n"},
        {"cpu device, cpu request", SORNAK_BACKEND_CPU, Device::kCpu, plain,
         "L1 parakeet: using selected cpu device: CPU\n"
         "status=0 request=1 kind=1 primary=CPU backends=CPU\n"},
        {"cpu device, auto request", SORNAK_BACKEND_AUTO, Device::kCpu, plain,
         "L1 parakeet: using selected cpu device: CPU\n"
         "status=0 request=0 kind=1 primary=CPU backends=CPU\n"},
        {"cpu device, cpu with accel", SORNAK_BACKEND_CPU_ACCEL, Device::kCpu, plain,
         "L1 parakeet: using selected cpu device: CPU\n"
         "L1 parakeet: using accel backend: BLAS\n"
         "status=0 request=4 kind=1 primary=CPU backends=BLAS,CPU\n"},
        {"accelerator as the device", SORNAK_BACKEND_AUTO, Device::kAccel, plain,
         "L3 parakeet: accelerator device BLAS cannot be a model primary\n"
         "status=1 request=0 kind=0 primary=- backends=\n"},
        {"unregistered device", SORNAK_BACKEND_CPU, Device::kUnregistered, plain,
         "L3 parakeet: device handle is not registered with this runtime\n"
         "status=1 request=1 kind=0 primary=- backends=\n"},
        // The CPU back end itself is made without the fault-injection check.
        {"every device init throws, auto", SORNAK_BACKEND_AUTO, Device::kNone, with("SORNAK_TEST_DEV_INIT_THROW", "*"),
         "status=0 request=0 kind=1 primary=CPU backends=CPU\n"},
        {"matching device init throws", SORNAK_BACKEND_CPU, Device::kCpu, with("SORNAK_TEST_DEV_INIT_THROW", "CP"),
         "L2 parakeet: device \"CPU\" init threw: SORNAK_TEST_DEV_INIT_THROW fault injection - skipping it\n"
         "L3 parakeet: failed to initialize selected device CPU\n"
         "status=8 request=1 kind=0 primary=- backends=\n"},
        {"other device init throws", SORNAK_BACKEND_CPU_ACCEL, Device::kNone, with("SORNAK_TEST_DEV_INIT_THROW", "LA"),
         "L1 parakeet: using cpu backend (with accel)\n"
         "L2 parakeet: device \"BLAS\" init threw: SORNAK_TEST_DEV_INIT_THROW fault injection - skipping it\n"
         "status=0 request=4 kind=1 primary=CPU backends=CPU\n"},
        {"non-matching switch", SORNAK_BACKEND_CPU, Device::kCpu, with("SORNAK_TEST_DEV_INIT_THROW", "GPU"),
         "L1 parakeet: using selected cpu device: CPU\n"
         "status=0 request=1 kind=1 primary=CPU backends=CPU\n"},
    };
    // EXPECT lets the loop go on after a mismatch, so one run shows each failing case by its name.
    for (const SelectCase & c : cases) EXPECT_EQ(run_select(c), c.expected) << c.what;
}

TEST(SelectBackendsTest, NoCpuModuleIsABackendError) {
    // A child inherits what its parent has loaded. With a CPU back end already registered, the
    // empty folder would make no difference and the selection would succeed.
    if (ggml_backend_reg_count() != 0) GTEST_SKIP() << "back ends were loaded earlier in this process";
    test::TempDir empty;
    // The expected text stays empty because it contains the temporary folder's path, known only at
    // run time; the comparison below builds it.
    const SelectCase c{
        "empty folder", SORNAK_BACKEND_AUTO, Device::kNone, {{"SORNAK_BACKEND_DIR", empty.path().string()}}, ""};
    // The first line carries no level prefix: it comes from loading, which happens before the
    // child starts printing log lines. The selection's own error follows with its L3 prefix.
    EXPECT_EQ(run_select(c), "sornak: no usable CPU backend in " + empty.path().string() +
                                 "\n"
                                 "L3 parakeet: failed to initialize CPU backend\n"
                                 "status=8 request=0 kind=0 primary=- backends=\n");
}

TEST(SelectBackendsTest, CpuBackendHelperGivesAWorkingCpu) {
    // The exit codes tell the failures apart: 1 for no back end at all, 2 for one whose device is
    // not a CPU.
    const auto r = test::run_isolated({}, [] {
        ggml_backend_t cpu = init_cpu_backend();
        if (!cpu) return 1;
        // The kind is read before the free, as the back end may not be used afterwards. The caller
        // owns what init_cpu_backend returns and has to free it.
        const bool is_cpu = device_kind(ggml_backend_get_device(cpu)) == kBackendCpu;
        ggml_backend_free(cpu);
        return is_cpu ? 0 : 2;
    });
    EXPECT_EQ(r.exit_code, 0) << r.output;
}

}  // namespace
}  // namespace sornak
