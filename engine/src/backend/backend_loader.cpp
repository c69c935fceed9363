#include "backend/backend_loader.h"

#include <dlfcn.h>
#include <ggml-backend.h>
#include <ggml.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "backend/backend_filter.h"
#include "core/log.h"
#include "core/switches.h"

#ifndef SORNAK_GGML_BACKEND_DIR
#error "SORNAK_GGML_BACKEND_DIR must name ggml's back-end folder"
#endif

namespace sornak {
namespace {

std::atomic<BackendFilter> g_filter{nullptr};

// Installed before main, so that SORNAK_BACKENDS decides before any module is loaded.
struct InstallBackendFilter {
    InstallBackendFilter() { set_backend_filter(&backend_registration_filter); }
};
const InstallBackendFilter install_backend_filter;

struct Module {
    std::string path;
    std::string name;  // registration name: "cpu" for every CPU variant, else the file's back-end name
    int score = 0;     // CPU variants only: how well the variant fits this processor (0 = unusable)
};

// The modules of the folder in file-name order: libggml-<name>.so, CPU variants libggml-cpu-*.so.
std::vector<Module> list_modules(const std::string & dir) {
    namespace fs = std::filesystem;
    std::vector<Module> modules;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().filename().string();
        const std::string prefix = "libggml-", suffix = ".so";
        if (file.size() <= prefix.size() + suffix.size() || !file.starts_with(prefix) || !file.ends_with(suffix))
            continue;
        std::string name = file.substr(prefix.size(), file.size() - prefix.size() - suffix.size());
        if (name == "cpu" || name.starts_with("cpu-")) name = "cpu";
        modules.push_back({it->path().string(), name});
    }
    std::sort(modules.begin(), modules.end(), [](const Module & a, const Module & b) { return a.path < b.path; });
    return modules;
}

// A CPU variant's own verdict on this processor; a module without a verdict is a generic build.
int cpu_variant_score(const std::string & path) {
    void * handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return 0;
    using ScoreFn = int (*)();
    const auto score_fn = reinterpret_cast<ScoreFn>(dlsym(handle, "ggml_backend_score"));
    const int score = score_fn ? score_fn() : 1;
    dlclose(handle);
    return score;
}

// ggml reports module loading on its own log (a GPU module that finds no device is an error to
// it); during the load those lines go to the engine's callback at debug level, not to stderr.
// Other threads' ggml lines pass through to the previous ggml logger unchanged.
ggml_log_callback g_previous_ggml_log = nullptr;
void * g_previous_ggml_log_data = nullptr;
thread_local bool t_loading = false;

void forward_ggml_log(ggml_log_level level, const char * text, void *) {
    if (!t_loading) {
        if (g_previous_ggml_log) g_previous_ggml_log(level, text, g_previous_ggml_log_data);
        return;
    }
    std::string line(text ? text : "");
    while (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty()) log_to_callback(kLogDebug, line.c_str());
}

struct GgmlLogCapture {
    GgmlLogCapture() {
        ggml_log_get(&g_previous_ggml_log, &g_previous_ggml_log_data);
        t_loading = true;
        ggml_log_set(&forward_ggml_log, nullptr);
    }
    ~GgmlLogCapture() {
        ggml_log_set(g_previous_ggml_log, g_previous_ggml_log_data);
        t_loading = false;
    }
    GgmlLogCapture(const GgmlLogCapture &) = delete;
    GgmlLogCapture & operator=(const GgmlLogCapture &) = delete;
};

bool allowed(const std::string & name) {
    const BackendFilter filter = g_filter.load(std::memory_order_acquire);
    return !filter || filter(name.c_str()) != 0;
}

// ggml itself says whether and why a module loaded (captured above).
bool load_module(const Module & m) { return ggml_backend_load(m.path.c_str()) != nullptr; }

void load_all(const std::string & dir) {
    std::vector<Module> modules = list_modules(dir);
    GgmlLogCapture capture;

    // A back end registered before us (by the host program) is left as it is.
    if (allowed("cpu") && !ggml_backend_reg_by_name("cpu")) {
        std::vector<Module> cpus;
        for (Module & m : modules)
            if (m.name == "cpu" && (m.score = cpu_variant_score(m.path)) > 0) cpus.push_back(m);
        std::stable_sort(cpus.begin(), cpus.end(),
                         [](const Module & a, const Module & b) { return a.score > b.score; });
        bool loaded = false;
        for (const Module & m : cpus)
            if ((loaded = load_module(m))) break;
        if (!loaded) log_message(kLogError, "sornak: no usable CPU backend in %s", dir.c_str());
    }
    for (const Module & m : modules) {
        if (m.name == "cpu" || ggml_backend_reg_by_name(m.name.c_str())) continue;
        if (allowed(m.name)) load_module(m);
    }
}

}  // namespace

void set_backend_filter(BackendFilter filter) { g_filter.store(filter, std::memory_order_release); }

void load_backends() {
    static std::once_flag once;
    std::call_once(once, [] {
        const char * dir = getenv_nonempty("SORNAK_BACKEND_DIR");
        load_all(dir ? dir : SORNAK_GGML_BACKEND_DIR);
    });
}

}  // namespace sornak
