/*
 * Produces the benchmark's model file on disk, or hands back the copy an earlier run left. The
 * fixture description is hashed first, through a small scratch file, and seed and hash go into the
 * file name, so the name alone decides whether the cache holds a match. On a miss the weights go
 * to a temporary file, two output biases are patched in place, and a rename publishes the result.
 * The hash and the write apply the same per-tensor type edit; if they differed, the name would no
 * longer describe the content.
 */
#include "parakeet/bench_model.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <gguf.h>

#include "support/gguf_writer.h"

namespace sornak::bench {
namespace {

namespace fs = std::filesystem;

struct Fnv {
    uint64_t h = 1469598103934665603ull;
    void bytes(const void * p, size_t n) {
        for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<const unsigned char *>(p)[i]) * 1099511628211ull;
    }
    // Hashes the object's raw bytes, so it suits types without padding, such as the integers and
    // floats passed here.
    template <typename T>
    void pod(const T & v) {
        bytes(&v, sizeof v);
    }
    // The length goes in first, so that "ab" then "c" hashes differently from "a" then "bc".
    void text(const std::string & s) {
        pod(s.size());
        bytes(s.data(), s.size());
    }
};

// "enc.blocks.7.ff2.linear2.weight" gives 7, as atoi stops at the dot; a name outside the blocks
// gives -1.
int block_of(const std::string & name) {
    const std::string_view prefix = "enc.blocks.";
    if (!name.starts_with(prefix)) return -1;
    return std::atoi(name.c_str() + prefix.size());
}

// Random weights make the head emit a token at nearly every step; ordinary speech gives a few
// tokens a second. These joint biases make the blank win most steps (about three tokens a second
// on the benchmark's audio) and a zero duration rare.
constexpr float kBlankBias = 1.34f;
constexpr float kZeroDurationBias = -1.0f;

// Adds the head biases above to joint.out.bias of the written file.
void shape_head(const fs::path & path, const test::ParakeetFixture & f) {
    gguf_init_params params{true, nullptr};
    gguf_context * g = gguf_init_from_file(path.c_str(), params);
    if (!g) throw std::runtime_error("cannot reread " + path.string());
    const int64_t id = gguf_find_tensor(g, "joint.out.bias");
    const bool f32 = id >= 0 && gguf_get_tensor_type(g, id) == GGML_TYPE_F32 &&
                     gguf_get_tensor_size(g, id) == sizeof(float) * static_cast<size_t>(f.joint_outputs());
    // The tensor's offset counts from the start of the data section, so the section's own offset
    // is added to get a file position. Both must be read before the context is freed.
    const size_t offset = f32 ? gguf_get_data_offset(g) + gguf_get_tensor_offset(g, id) : 0;
    gguf_free(g);
    if (!f32) throw std::runtime_error("no F32 joint.out.bias of the expected size");
    std::vector<float> bias(static_cast<size_t>(f.joint_outputs()));
    // Opening for both input and output keeps the contents; output alone would truncate the file.
    std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
    io.seekg(static_cast<std::streamoff>(offset));
    io.read(reinterpret_cast<char *>(bias.data()), static_cast<std::streamsize>(bias.size() * sizeof(float)));
    if (!io) throw std::runtime_error("cannot read the head biases of " + path.string());
    // The pieces take indices 0 to 8191, so the blank sits at index n_vocab, 8192.
    bias[static_cast<size_t>(f.n_vocab)] += kBlankBias;
    bias[static_cast<size_t>(f.n_classes())] += kZeroDurationBias;  // durations follow the classes, 0 first
    // Goes back to the start of the tensor; a file stream also needs a seek between reading and
    // writing.
    io.seekp(static_cast<std::streamoff>(offset));
    io.write(reinterpret_cast<const char *>(bias.data()), static_cast<std::streamsize>(bias.size() * sizeof(float)));
    if (!io.flush()) throw std::runtime_error("cannot write the head biases of " + path.string());
}

// Metadata, tensor names, types and shapes: everything but the weight values.
uint64_t layout_hash(const test::ParakeetFixture & f, const fs::path & scratch) {
    Fnv h;
    {
        test::GgufWriter w;
        f.fill(w, [](test::FixtureTensor &) { return false; });
        w.write(scratch.string());
        std::ifstream in(scratch, std::ios::binary);
        const std::string header{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        h.text(header);
    }
    fs::remove(scratch);
    // The biases are patched in after the weights are written, so the header does not show them.
    // Hashing them here makes a changed bias yield a new file name.
    h.pod(kBlankBias);
    h.pod(kZeroDurationBias);
    // Each tensor is a copy, so the edit changes only the type being hashed and leaves the fixture
    // alone.
    for (test::FixtureTensor t : f.tensors()) {
        mixed_precision_edit(t);
        h.text(t.name);
        h.pod(static_cast<int32_t>(t.type));
        for (int64_t n : t.ne) h.pod(n);
    }
    return h.h;
}

}  // namespace

bool parse_bench_types(const std::string & name, BenchTypes * out) {
    // Matching against bench_types_name keeps parsing and printing in step. A new mix must join
    // this list to be accepted; on an unknown name `*out` is untouched.
    for (BenchTypes t : {BenchTypes::kQ4KM, BenchTypes::kQ8_0, BenchTypes::kF32}) {
        if (name == bench_types_name(t)) {
            *out = t;
            return true;
        }
    }
    return false;
}

const char * bench_types_name(BenchTypes types) {
    switch (types) {
        case BenchTypes::kQ8_0:
            return "q8_0";
        case BenchTypes::kF32:
            return "f32";
        case BenchTypes::kQ4KM:
            break;
    }
    return "q4_k_m";
}

test::ParakeetFixture real_size_fixture(uint64_t seed, BenchTypes types) {
    test::ParakeetFixture f;
    f.head = test::ParakeetHead::kTdt;
    f.variant = "tdt-0.6b-v3";
    f.n_layers = 24;
    f.d_model = 1024;
    f.n_heads = 8;
    f.d_ff = 4096;
    f.conv_kernel = 9;
    f.subsampling_factor = 8;
    f.subsampling_channels = 256;
    f.num_mels = 128;
    f.predictor_hidden = 640;
    f.predictor_layers = 2;
    f.joint_hidden = 640;
    f.n_vocab = 8192;
    f.durations = {0, 1, 2, 3, 4};
    switch (types) {
        case BenchTypes::kQ4KM:
            f.types = test::ParakeetTypes::q4_k_m();
            break;
        case BenchTypes::kQ8_0:
            f.types = {GGML_TYPE_Q8_0, GGML_TYPE_Q8_0, GGML_TYPE_Q8_0, GGML_TYPE_F16};
            break;
        case BenchTypes::kF32:
            f.types = {};
            break;
    }
    f.seed = seed;
    return f;
}

bool mixed_precision_edit(test::FixtureTensor & tensor) {
    const int block = block_of(tensor.name);
    const bool wide = tensor.name.ends_with(".attn.linear_v.weight") || tensor.name.ends_with(".ff2.linear2.weight");
    // Odd blocks drop to Q4_K: block 0 keeps Q6_K, block 1 does not, so 12 of 24 blocks change.
    // The Q6_K test leaves the Q8_0 and F32 mixes as they are.
    if (block >= 0 && wide && block % 2 == 1 && tensor.type == GGML_TYPE_Q6_K) tensor.type = GGML_TYPE_Q4_K;
    return true;
}

std::string default_cache_dir() {
    const char * xdg = std::getenv("XDG_CACHE_HOME");
    fs::path base;
    // A variable that is set but empty counts as unset, here and for HOME below.
    if (xdg && *xdg) {
        base = xdg;
    } else {
        const char * home = std::getenv("HOME");
        base = fs::path(home && *home ? home : "/tmp") / ".cache";
    }
    return (base / "quorvel" / "bench").string();
}

BenchModelFile ensure_model_file(const std::string & dir, uint64_t seed, BenchTypes types) {
    const test::ParakeetFixture f = real_size_fixture(seed, types);
    fs::create_directories(dir);
    const std::string pid = std::to_string(::getpid());
    // The process id keeps two benchmarks started together from sharing a scratch file.
    const uint64_t hash = layout_hash(f, fs::path(dir) / ("layout." + pid + ".tmp"));
    // The Q4_K_M file keeps the name it always had, so an existing cache stays valid.
    const char * label = types == BenchTypes::kQ4KM ? "q4km" : bench_types_name(types);
    char name[96];
    std::snprintf(name, sizeof name, "parakeet-tdt-0.6b-%s-seed%llu-%016llx.gguf", label,
                  static_cast<unsigned long long>(seed), static_cast<unsigned long long>(hash));
    BenchModelFile out;
    out.path = (fs::path(dir) / name).string();
    // Existence is enough of a test because the final name appears only through the rename below,
    // after the last write.
    if (fs::exists(out.path)) return out;

    std::fprintf(stderr, "writing the benchmark model (once) to %s\n", out.path.c_str());
    const auto t0 = std::chrono::steady_clock::now();
    // The temporary file lies in the same folder, so the rename stays within one file system.
    const fs::path part = out.path + ".part." + pid;
    try {
        f.write(part.string(), &mixed_precision_edit);
        shape_head(part, f);
        fs::rename(part, out.path);
    } catch (...) {
        // The error_code overload does not throw, so a failed removal cannot replace the exception
        // being passed on.
        std::error_code ignored;
        fs::remove(part, ignored);
        throw;
    }
    out.written = true;
    out.write_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return out;
}

}  // namespace sornak::bench
