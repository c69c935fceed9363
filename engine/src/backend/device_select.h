// Which devices a model runs on: back-end kinds, device initialisation that cannot take the
// engine down, and the selection of a model's back ends from its load request.
#pragma once

#include <ggml-backend.h>

#include <cstdint>
#include <vector>

#include "sornak.h"

namespace sornak {

// A device's family. 0 means no device.
enum BackendKind : int32_t {
    kBackendNone = 0,
    kBackendCpu = 1,
    kBackendMetal = 2,
    kBackendVulkan = 3,
    kBackendCuda = 4,
    kBackendRocm = 5,
    kBackendSycl = 6,
    kBackendAccel = 7,
    kBackendGpu = 8,  // a GPU of no known family; as a wanted kind: any GPU
};

// "cpu", "metal", "vulkan", "cuda", "rocm", "sycl", "accel", "gpu"; "unknown" otherwise.
const char * backend_kind_name(int kind);

// Whether the kind is a GPU family (or a GPU of no known family): the decoders keep one graph
// for many steps there, where rebuilding per step would cost more than the step.
bool is_gpu_kind(int kind);

// The device's name for messages; "?" for a null device or a missing name.
const char * device_name(ggml_backend_dev_t device);

// CPU -> cpu, ACCEL -> accel, GPU and integrated GPU by the registry's name; other types -> 0.
BackendKind classify_device(enum ggml_backend_dev_type type, const char * registry_name);
BackendKind device_kind(ggml_backend_dev_t device);

// Indexes of the GPU devices in registry order, then of the integrated GPUs.
std::vector<size_t> gpu_device_order(const std::vector<enum ggml_backend_dev_type> & types);

// True for a Metal device that lacks simdgroup matrix multiply (SORNAK_TEST_METAL_NO_SIMDGROUP_MM
// is "*" or a substring of its name). No other device, and no Metal device of this platform, is.
bool metal_lacks_simdgroup_mm(ggml_backend_dev_t device);

// The device's back end, or null. Exceptions (and SORNAK_TEST_DEV_INIT_THROW) are logged as a
// warning naming `name` and the device, and the device is skipped.
ggml_backend_t init_device_contained(ggml_backend_dev_t device, const char * name);

// The first usable GPU of the wanted kind (kBackendGpu: any) in gpu_device_order, or null.
ggml_backend_t init_best_gpu(int wanted, const char * name, int * out_kind);

// Appends a back end for every accelerator device (type ACCEL) that initialises.
void add_accel_backends(std::vector<ggml_backend_t> * backends, const char * name);

// The CPU device's back end (loading ggml's modules first if needed), or null.
ggml_backend_t init_cpu_backend();

// A model's back ends. Owns every entry of `backends` and frees them (contained) with itself.
struct BackendSet {
    int32_t request = SORNAK_BACKEND_AUTO;  // the request the set was made for
    ggml_backend_t primary = nullptr;       // main weights and graphs; one of `backends`
    BackendKind primary_kind = kBackendNone;
    std::vector<ggml_backend_t> backends;  // scheduler order: a non-CPU primary, accelerators, CPU

    BackendSet() = default;
    ~BackendSet() { clear(); }
    BackendSet(const BackendSet &) = delete;
    BackendSet & operator=(const BackendSet &) = delete;

    // Frees every back end, the last first, and empties the set.
    void clear();
};

// Chooses a model's back ends for a load request and an optional explicit device. `name` (the
// architecture's) prefixes the messages. On failure the back ends already made stay in `out`.
sornak_status select_backends(uint32_t request, ggml_backend_dev_t device, const char * name, BackendSet * out);

}  // namespace sornak
