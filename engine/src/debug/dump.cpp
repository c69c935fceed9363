/*
 * Writes float tensors and host arrays to a folder as raw data plus a JSON description, once
 * dump_init has filled the process-wide state from the environment. Code that builds a graph marks
 * tensors as outputs first, so that their memory still holds their values after the run. Then
 * dump_tensor fetches the data to the host, while dump_host_f32 checks an array against its shape.
 * Both end in write_dump, which names the files after the innermost stage. A refused or failed
 * dump prints a debug line and returns, with no status for the caller.
 */
#include "debug/dump.h"

#include <ggml-backend.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/switches.h"

namespace sornak {
namespace {

struct DumpState {
    bool enabled = false;
    std::string folder;
    std::vector<std::string> stages;
};

DumpState g_dump;
std::once_flag g_dump_once;

// The name becomes part of a file path, where a separator would point into another folder. Reading
// bytes as unsigned keeps UTF-8 bytes above 127 from looking negative and being refused as control
// characters.
bool unsafe_name(const char * name) {
    if (!name || !*name) return true;
    for (const unsigned char * p = reinterpret_cast<const unsigned char *>(name); *p; ++p)
        if (*p < 32 || *p == '/' || *p == '\\') return true;
    return false;
}

// Printing a null pointer with %s is undefined, so messages that may run before the name check go
// through this.
const char * shown(const char * name) { return name ? name : "(null)"; }

std::string qualified(const char * name) { return g_dump.stages.empty() ? name : g_dump.stages.back() + name; }

// JSON has no infinity or NaN, so these become null. Nine significant digits are enough to restore
// a 32-bit float exactly.
std::string number(double v) {
    if (!std::isfinite(v)) return "null";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

// Writes the bytes to the path; false after the function's message on failure.
bool write_file(const char * who, const char * name, const std::string & path, const void * data, size_t size) {
    std::FILE * f = std::fopen(path.c_str(), "wb");
    if (!f) {
        debug_printf("%s(\"%s\"): cannot open %s for write", who, name, path.c_str());
        return false;
    }
    const bool written = std::fwrite(data, 1, size, f) == size;
    // fclose comes first in the condition so that the file is closed even after a short write. Its
    // result counts too, since buffered bytes may fail to reach the disk only then.
    if (std::fclose(f) != 0 || !written) {
        debug_printf("%s(\"%s\"): write failed for %s", who, name, path.c_str());
        return false;
    }
    return true;
}

// The data file and its description; `shape` is outermost first.
void write_dump(const char * who, const char * name, const std::string & json_name, const char * stage_label,
                const float * data, size_t count, const std::vector<int64_t> & shape) {
    // Starting from the infinities lets the first ordinary value replace both. A NaN fails both
    // comparisons, so it leaves the minimum and maximum alone but turns the sum, and with it the
    // mean, into null in the JSON.
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    double sum = 0.0;
    for (size_t i = 0; i < count; ++i) {
        if (data[i] < lo) lo = data[i];
        if (data[i] > hi) hi = data[i];
        sum += data[i];
    }
    const std::string base = g_dump.folder + "/" + qualified(name);
    // The data goes first: if it cannot be written, no description is left pointing at it.
    if (!write_file(who, name, base + ".f32", data, count * sizeof(float))) return;

    std::string json = "{\n";
    json += "  \"name\": \"" + json_name + "\",\n";
    if (stage_label && *stage_label) json += "  \"stage\": \"" + std::string(stage_label) + "\",\n";
    json += "  \"shape\": [";
    for (size_t i = 0; i < shape.size(); ++i) json += (i ? ", " : "") + std::to_string(shape[i]);
    json += "],\n";
    json += "  \"dtype\": \"f32\",\n";
    json += "  \"layout\": \"row-major\",\n";
    json += "  \"min\": " + number(lo) + ",\n";
    json += "  \"max\": " + number(hi) + ",\n";
    // Both callers refuse empty data, so the count is not zero here.
    json += "  \"mean\": " + number(sum / static_cast<double>(count)) + ",\n";
    json += "  \"source\": { \"kind\": \"cpp\" }\n";
    json += "}\n";
    write_file(who, name, base + ".json", json.data(), json.size());
}

}  // namespace

void debug_printf(const char * format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "sornak-debug: %s\n", text);
}

bool dump_init() {
    // The variable is read once per process; changing it later neither starts dumping nor moves
    // the folder.
    std::call_once(g_dump_once, [] {
        const char * folder = getenv_nonempty("SORNAK_DUMP_DIR");
        if (!folder) return;
        g_dump.folder = folder;
        g_dump.enabled = true;
        std::fprintf(stderr, "sornak-debug: dumping tensors to %s\n", folder);
    });
    return g_dump.enabled;
}

// Answers false until dump_init has run, even with the variable set.
bool dump_enabled() { return g_dump.enabled; }

void dump_push_stage(const char * stage) {
    if (g_dump.enabled && stage) g_dump.stages.emplace_back(stage);
}

void dump_pop_stage() {
    if (g_dump.enabled && !g_dump.stages.empty()) g_dump.stages.pop_back();
}

ggml_tensor * dump_tap(ggml_tensor * t, const char * name) {
    // The name is set even with dumping off; only the output mark depends on it.
    if (t && name) ggml_set_name(t, name);
    dump_mark_output(t);
    return t;
}

void dump_mark_output(ggml_tensor * t) {
    // ggml's graph allocator does not reuse an output's memory for later operations. It reads the
    // flag while planning, so the mark must be set before the graph is allocated.
    if (g_dump.enabled && t) ggml_set_output(t);
}

void dump_keep_inputs(ggml_cgraph * graph) {
    if (!g_dump.enabled || !graph) return;
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        ggml_tensor * node = ggml_graph_node(graph, i);
        if (node->flags & GGML_TENSOR_FLAG_INPUT) ggml_set_output(node);
        // Inputs are usually leaves, which ggml does not list among the graph's nodes, so they are
        // reached as sources of the nodes that use them.
        for (ggml_tensor * src : node->src)
            if (src && (src->flags & GGML_TENSOR_FLAG_INPUT)) ggml_set_output(src);
    }
}

void dump_tensor(const char * name, const ggml_tensor * t, const char * stage_label) {
    if (!g_dump.enabled) return;
    if (!t) return debug_printf("dump_tensor(\"%s\"): null tensor", shown(name));
    if (unsafe_name(name)) return debug_printf("dump_tensor: rejecting unsafe name \"%s\"", shown(name));
    if (t->type != GGML_TYPE_F32)
        return debug_printf("dump_tensor(\"%s\"): only fp32 supported, got %s", name, ggml_type_name(t->type));
    const size_t size = ggml_nbytes(t);
    if (size == 0) return debug_printf("dump_tensor(\"%s\"): tensor has 0 bytes", name);
    if (size % sizeof(float) != 0)
        return debug_printf("dump_tensor(\"%s\"): nbytes (%zu) not a multiple of sizeof(float)", name, size);
    if (!t->buffer && !t->data) return debug_printf("dump_tensor(\"%s\"): tensor has no data", name);
    std::vector<float> host;
    // Running out of memory for the host copy costs this dump, not the run.
    try {
        host.resize(size / sizeof(float));
    } catch (const std::bad_alloc &) {
        return debug_printf("dump_tensor(\"%s\"): malloc failed for %zu bytes", name, size);
    }
    // A tensor with a backend buffer may live in device memory and must be fetched through the
    // backend; one without a buffer has plain host data.
    if (t->buffer)
        ggml_backend_tensor_get(t, host.data(), 0, size);
    else
        std::memcpy(host.data(), t->data, size);

    // ggml puts the fastest-varying dimension first, so the order is reversed for a row-major
    // shape. With ne = {80, 100, 1, 1}, outer stops at 1 and the shape is [100, 80]; a single
    // value gives [1].
    int outer = GGML_MAX_DIMS - 1;
    while (outer > 0 && t->ne[outer] == 1) --outer;
    std::vector<int64_t> shape;
    for (int d = outer; d >= 0; --d) shape.push_back(t->ne[d]);
    write_dump("dump_tensor", name, name, stage_label, host.data(), host.size(), shape);
}

void dump_block_outputs(const char * side, const char * reference, std::span<ggml_tensor * const> blocks) {
    if (!g_dump.enabled) return;
    for (size_t i = 0; i < blocks.size(); ++i) {
        // Skipping leaves the numbering alone: with block 1 null, block 2 is still dumped as
        // "enc.block.2.out" for side "enc".
        if (!blocks[i]) continue;
        const std::string index = std::to_string(i);
        dump_tensor((std::string(side) + ".block." + index + ".out").c_str(), blocks[i],
                    (std::string(reference) + ".block" + index + ".out").c_str());
    }
}

void dump_host_f32(const char * name, const float * data, int64_t count, const int64_t * shape, int n_dims,
                   const char * stage_label) {
    if (!g_dump.enabled) return;
    if (!data || count <= 0) return debug_printf("dump_host_f32(\"%s\"): null data or zero elements", shown(name));
    if (unsafe_name(name)) return debug_printf("dump_host_f32: rejecting unsafe name \"%s\"", shown(name));
    if (!shape || n_dims <= 0) return debug_printf("dump_host_f32(\"%s\"): missing shape", name);
    // The product must equal count, or the description would not fit the data: {2, 50, 80} needs
    // 8,000 values. Refusing dimensions of zero or less also keeps the overflow check from
    // dividing by zero.
    int64_t product = 1;
    for (int d = 0; d < n_dims; ++d) {
        if (shape[d] <= 0)
            return debug_printf("dump_host_f32(\"%s\"): non-positive shape[%d]=%lld", name, d,
                                static_cast<long long>(shape[d]));
        // Saturates: a product past the count can only mismatch it.
        product = product > std::numeric_limits<int64_t>::max() / shape[d] ? std::numeric_limits<int64_t>::max()
                                                                           : product * shape[d];
    }
    if (product != count)
        return debug_printf("dump_host_f32(\"%s\"): shape product %lld != n_elem %lld", name,
                            static_cast<long long>(product), static_cast<long long>(count));
    write_dump("dump_host_f32", name, qualified(name), stage_label, data, static_cast<size_t>(count),
               std::vector<int64_t>(shape, shape + n_dims));
}

bool dump_bisect_enabled() { return false; }

std::span<const int> dump_block_list() { return {}; }

}  // namespace sornak
