/*
 * Turns a load request, with or without an explicit device, into the ordered list of back ends a
 * model computes on. Selection clears the caller's set, has ggml's modules loaded, then either
 * checks the given device or walks the registry for a GPU, and finally adds accelerators and the
 * CPU around the primary. Each back end made for the set is stored there as soon as the order
 * allows, so a later failure leaves it owned and freed by the set. Devices other than the
 * registry's default CPU are initialised through a wrapper that turns exceptions into a null
 * result.
 */
#include "backend/device_select.h"

#include <cstring>
#include <exception>
#include <stdexcept>
#include <string_view>

#include "backend/backend_loader.h"
#include "backend/teardown.h"
#include "core/log.h"
#include "core/switches.h"

namespace sornak {
namespace {

// A test switch naming devices: "*" or a substring of the device's name.
bool switch_names_device(const char * switch_name, ggml_backend_dev_t device) {
    const char * value = getenv_nonempty(switch_name);
    return value && (std::strcmp(value, "*") == 0 || std::strstr(device_name(device), value));
}

// Compares handles only and never looks inside the given one, so it can judge a pointer that came
// from the caller. It has to run before any ggml call that reads the device.
bool is_registered(ggml_backend_dev_t device) {
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i)
        if (ggml_backend_dev_get(i) == device) return true;
    return false;
}

// The kind a request asks of an explicit device; 0 for AUTO (anything goes).
int kind_for_request(uint32_t request) {
    // Both CPU requests map to the same kind; what sets them apart, the accelerators, is decided
    // in `use_cpu_primary`.
    switch (request) {
        case SORNAK_BACKEND_CPU:
        case SORNAK_BACKEND_CPU_ACCEL:
            return kBackendCpu;
        case SORNAK_BACKEND_METAL:
            return kBackendMetal;
        case SORNAK_BACKEND_VULKAN:
            return kBackendVulkan;
        case SORNAK_BACKEND_CUDA:
            return kBackendCuda;
        case SORNAK_BACKEND_ROCM:
            return kBackendRocm;
        default:
            return kBackendNone;
    }
}

void warn_no_simdgroup(const char * name, ggml_backend_dev_t device) {
    log_message(kLogWarning,
                "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription may be "
                "incorrect and very slow",
                name, device_name(device));
}

// The CPU back end, or null after an error message.
ggml_backend_t init_cpu_reported(const char * name) {
    ggml_backend_t cpu = init_cpu_backend();
    if (!cpu) log_message(kLogError, "%s: failed to initialize CPU backend", name);
    return cpu;
}

// Appends the CPU back end as the last entry; 8 when it cannot be made.
sornak_status append_cpu(const char * name, BackendSet * out) {
    ggml_backend_t cpu = init_cpu_reported(name);
    if (!cpu) return SORNAK_STATUS_BACKEND_ERROR;
    out->backends.push_back(cpu);
    // A GPU primary set earlier stays. The CPU takes the role only when the set has none, which is
    // the AUTO case without a usable GPU.
    if (!out->primary) {
        out->primary = cpu;
        out->primary_kind = kBackendCpu;
    }
    return SORNAK_STATUS_OK;
}

// A non-CPU primary first in scheduler order, then the accelerators, then the CPU.
sornak_status use_primary_before_cpu(ggml_backend_t primary, BackendKind kind, const char * name, BackendSet * out) {
    out->primary = primary;
    out->primary_kind = kind;
    // Stored before the CPU is tried, so that the set already owns the primary if `append_cpu`
    // fails. With a Vulkan GPU and one accelerator the order becomes Vulkan, accelerator, CPU.
    out->backends.push_back(primary);
    add_accel_backends(&out->backends, name);
    return append_cpu(name, out);
}

// A CPU primary: the accelerators first when the request takes them, then the CPU.
sornak_status use_cpu_primary(ggml_backend_t cpu, uint32_t request, const char * name, BackendSet * out) {
    out->primary = cpu;
    out->primary_kind = kBackendCpu;
    // Only the request decides here: an explicit CPU device under AUTO gets no accelerators. The
    // primary is then the last entry of the list, not the first.
    if (request == SORNAK_BACKEND_CPU_ACCEL) add_accel_backends(&out->backends, name);
    out->backends.push_back(cpu);
    return SORNAK_STATUS_OK;
}

sornak_status select_without_device(uint32_t request, const char * name, BackendSet * out) {
    switch (request) {
        case SORNAK_BACKEND_AUTO: {
            int kind = kBackendNone;
            if (ggml_backend_t gpu = init_best_gpu(kBackendGpu, name, &kind))
                return use_primary_before_cpu(gpu, static_cast<BackendKind>(kind), name, out);
            // Without a GPU an accelerator would come before the CPU in the scheduler, which then
            // gives it every large matrix product; a BLAS library widens each quantised weight to
            // F32 on every call, ten times slower than the CPU's own quantised products.
            return append_cpu(name, out);
        }
        case SORNAK_BACKEND_CPU:
        case SORNAK_BACKEND_CPU_ACCEL: {
            ggml_backend_t cpu = init_cpu_reported(name);
            if (!cpu) return SORNAK_STATUS_BACKEND_ERROR;
            log_message(kLogInfo, "%s: using cpu backend (%s)", name,
                        request == SORNAK_BACKEND_CPU ? "strict" : "with accel");
            return use_cpu_primary(cpu, request, name, out);
        }
        // The requests for a named GPU family end here. Unlike AUTO they don't fall back to the
        // CPU: when no device of that family initialises, the load fails.
        default: {
            const int wanted = kind_for_request(request);
            int kind = kBackendNone;
            ggml_backend_t gpu = init_best_gpu(wanted, name, &kind);
            if (!gpu) {
                log_message(kLogError, "%s: %s backend requested but not available", name, backend_kind_name(wanted));
                return SORNAK_STATUS_BACKEND_ERROR;
            }
            return use_primary_before_cpu(gpu, static_cast<BackendKind>(kind), name, out);
        }
    }
}

sornak_status select_with_device(uint32_t request, ggml_backend_dev_t device, const char * name, BackendSet * out) {
    if (!is_registered(device)) {
        log_message(kLogError, "%s: device handle is not registered with this runtime", name);
        return SORNAK_STATUS_INVALID_ARGUMENT;
    }
    // Checked apart from the kind comparison below, because AUTO skips that comparison and would
    // otherwise let an accelerator through.
    if (ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_ACCEL) {
        log_message(kLogError, "%s: accelerator device %s cannot be a model primary", name, device_name(device));
        return SORNAK_STATUS_INVALID_ARGUMENT;
    }
    const BackendKind kind = device_kind(device);
    const int wanted = kind_for_request(request);
    // A CUDA request with a Vulkan device is refused here. No request maps to SYCL or to a GPU of
    // no known family, so such a device can only be chosen under AUTO.
    if (wanted != kBackendNone && kind != wanted) {
        log_message(kLogError, "%s: selected %s device does not match requested %s backend", name,
                    backend_kind_name(kind), backend_kind_name(wanted));
        return SORNAK_STATUS_INVALID_ARGUMENT;
    }
    ggml_backend_t backend = init_device_contained(device, name);
    if (!backend) {
        log_message(kLogError, "%s: failed to initialize selected device %s", name, device_name(device));
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    log_message(kLogInfo, "%s: using selected %s device: %s", name, backend_kind_name(kind), device_name(device));
    // An explicitly chosen device is kept with a warning, even under AUTO, where the search in
    // `init_best_gpu` would pass over it.
    if (kind == kBackendMetal && metal_lacks_simdgroup_mm(device)) warn_no_simdgroup(name, device);

    return kind == kBackendCpu ? use_cpu_primary(backend, request, name, out)
                               : use_primary_before_cpu(backend, kind, name, out);
}

}  // namespace

bool is_gpu_kind(int kind) {
    switch (kind) {
        case kBackendMetal:
        case kBackendVulkan:
        case kBackendCuda:
        case kBackendRocm:
        case kBackendSycl:
        case kBackendGpu:
            return true;
        default:
            return false;
    }
}

const char * backend_kind_name(int kind) {
    switch (kind) {
        case kBackendCpu:
            return "cpu";
        case kBackendMetal:
            return "metal";
        case kBackendVulkan:
            return "vulkan";
        case kBackendCuda:
            return "cuda";
        case kBackendRocm:
            return "rocm";
        case kBackendSycl:
            return "sycl";
        case kBackendAccel:
            return "accel";
        case kBackendGpu:
            return "gpu";
        default:
            return "unknown";
    }
}

const char * device_name(ggml_backend_dev_t device) {
    const char * n = device ? ggml_backend_dev_name(device) : nullptr;
    return n ? n : "?";
}

BackendKind classify_device(enum ggml_backend_dev_type type, const char * registry_name) {
    switch (type) {
        case GGML_BACKEND_DEVICE_TYPE_CPU:
            return kBackendCpu;
        case GGML_BACKEND_DEVICE_TYPE_ACCEL:
            return kBackendAccel;
        case GGML_BACKEND_DEVICE_TYPE_GPU:
        case GGML_BACKEND_DEVICE_TYPE_IGPU: {
            // A null registry name becomes an empty view, which matches no prefix and ends as a
            // generic GPU. The prefixes are case-sensitive: "Vulkan0" is Vulkan, "vulkan" is not.
            const std::string_view reg = registry_name ? registry_name : "";
            if (reg.starts_with("MTL") || reg.starts_with("Metal")) return kBackendMetal;
            if (reg.starts_with("Vulkan")) return kBackendVulkan;
            if (reg.starts_with("CUDA")) return kBackendCuda;
            if (reg.starts_with("ROCm")) return kBackendRocm;
            if (reg.starts_with("SYCL")) return kBackendSycl;
            return kBackendGpu;
        }
        default:
            return kBackendNone;
    }
}

BackendKind device_kind(ggml_backend_dev_t device) {
    if (!device) return kBackendNone;
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(device);
    return classify_device(ggml_backend_dev_type(device), reg ? ggml_backend_reg_name(reg) : nullptr);
}

std::vector<size_t> gpu_device_order(const std::vector<enum ggml_backend_dev_type> & types) {
    std::vector<size_t> order;
    // One pass per type keeps registry order within each. Types CPU, IGPU, GPU, GPU give the
    // indexes 2, 3, 1.
    for (const auto wanted : {GGML_BACKEND_DEVICE_TYPE_GPU, GGML_BACKEND_DEVICE_TYPE_IGPU})
        for (size_t i = 0; i < types.size(); ++i)
            if (types[i] == wanted) order.push_back(i);
    return order;
}

bool metal_lacks_simdgroup_mm(ggml_backend_dev_t device) {
    // Metal's GPU-family query does not exist on this platform, so only the test switch can say so.
    return device_kind(device) == kBackendMetal && switch_names_device("SORNAK_TEST_METAL_NO_SIMDGROUP_MM", device);
}

ggml_backend_t init_device_contained(ggml_backend_dev_t device, const char * name) {
    try {
        // Thrown inside the try block, so the injected fault takes the same path as an exception
        // from ggml. A plain null from ggml is returned without a message here.
        if (switch_names_device("SORNAK_TEST_DEV_INIT_THROW", device))
            throw std::runtime_error("SORNAK_TEST_DEV_INIT_THROW fault injection");
        return ggml_backend_dev_init(device, nullptr);
    } catch (const std::exception & e) {
        log_message(kLogWarning, "%s: device \"%s\" init threw: %s - skipping it", name, device_name(device), e.what());
    } catch (...) {
        log_message(kLogWarning, "%s: device \"%s\" init threw an unknown exception - skipping it", name,
                    device_name(device));
    }
    return nullptr;
}

ggml_backend_t init_best_gpu(int wanted, const char * name, int * out_kind) {
    std::vector<enum ggml_backend_dev_type> types;
    // Holds one entry per registered device, so an index from `gpu_device_order` is also the
    // registry index used below.
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i)
        types.push_back(ggml_backend_dev_type(ggml_backend_dev_get(i)));
    for (const size_t index : gpu_device_order(types)) {
        ggml_backend_dev_t device = ggml_backend_dev_get(index);
        const BackendKind kind = device_kind(device);
        // kBackendGpu works as a wildcard here, while any other wanted kind must match exactly.
        if (wanted != kBackendGpu && kind != wanted) continue;
        ggml_backend_t backend = init_device_contained(device, name);
        // A device that fails to initialise doesn't end the search; the next candidate gets its
        // turn.
        if (!backend) continue;
        if (kind == kBackendMetal && metal_lacks_simdgroup_mm(device)) {
            // Only the open search gives up such a device, as another GPU or the CPU may serve
            // better. A request for Metal itself keeps it and warns.
            if (wanted == kBackendGpu) {
                log_message(kLogWarning,
                            "%s: skipping Metal device \"%s\": no simdgroup matrix multiply (pre-Apple7 GPU)", name,
                            device_name(device));
                // The back end already exists at this point and isn't in any set, so it must be
                // freed before moving on.
                backend_free_contained(backend);
                continue;
            }
            warn_no_simdgroup(name, device);
        }
        log_message(kLogInfo, "%s: using %s backend: %s", name, backend_kind_name(kind), device_name(device));
        // Written only on success; when the result is null the caller's value stays as it was.
        if (out_kind) *out_kind = kind;
        return backend;
    }
    return nullptr;
}

void add_accel_backends(std::vector<ggml_backend_t> * backends, const char * name) {
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t device = ggml_backend_dev_get(i);
        if (ggml_backend_dev_type(device) != GGML_BACKEND_DEVICE_TYPE_ACCEL) continue;
        // An accelerator that fails is left out without failing the load. Those that succeed
        // belong to whoever owns the list.
        if (ggml_backend_t backend = init_device_contained(device, name)) {
            log_message(kLogInfo, "%s: using accel backend: %s", name, device_name(device));
            backends->push_back(backend);
        }
    }
}

ggml_backend_t init_cpu_backend() {
    // Makes the function usable before any selection has run; after the first load this call
    // returns at once.
    load_backends();
    ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    return cpu ? ggml_backend_dev_init(cpu, nullptr) : nullptr;
}

void BackendSet::clear() {
    // `primary` is one of these entries, so it is reset below and not freed a second time. In a
    // set led by a GPU, the GPU goes last.
    for (auto it = backends.rbegin(); it != backends.rend(); ++it) backend_free_contained(*it);
    backends.clear();
    primary = nullptr;
    primary_kind = kBackendNone;
}

sornak_status select_backends(uint32_t request, ggml_backend_dev_t device, const char * name, BackendSet * out) {
    // Runs before the request is checked, so even a refused request drops the previous selection.
    out->clear();
    // SORNAK_BACKEND_ROCM is the highest value accepted; a larger one is recorded as AUTO and then
    // refused. A new request above it needs this bound raised and a case in `kind_for_request`.
    out->request = request <= SORNAK_BACKEND_ROCM ? static_cast<int32_t>(request) : SORNAK_BACKEND_AUTO;
    if (request > SORNAK_BACKEND_ROCM) {
        log_message(kLogError, "%s: invalid sornak_backend_request value %d", name, static_cast<int>(request));
        return SORNAK_STATUS_INVALID_ARGUMENT;
    }
    // Has to come before both branches, since each of them searches ggml's registry for devices.
    load_backends();
    return device ? select_with_device(request, device, name, out) : select_without_device(request, name, out);
}

}  // namespace sornak
