/*
 * Collects metadata and tensors in memory and serialises them as a GGUF file. Keys live in a gguf
 * context, while each tensor gets a ggml context of its own that holds its converted data until
 * the writer is destroyed. Saving walks both in order: header, keys, tensor descriptions, then the
 * aligned data. It leaves the writer unchanged, so one writer can be saved several times. The file
 * also holds the seeded random values used for weights and the round trip that shows what a
 * storage type does to them.
 */
#include "support/gguf_writer.h"

#include <gguf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

namespace sornak::test {

// The same seed, count and scale give the same values within one standard library. The standard
// fixes the generator's sequence but not the distribution's, so exact values should not be carried
// from one platform to another.
std::vector<float> random_values(size_t n, uint64_t seed, float scale) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> v(n);
    for (auto & x : v) x = dist(rng);
    return v;
}

namespace {

// Large tensors (full-size benchmark models) are quantised on several threads, in row ranges.
void quantize_rows(ggml_type type, const float * src, void * dst, int64_t rows, int64_t row_length) {
    constexpr int64_t kRowsPerThread = 64;
    // One thread per 64 full rows, at least one and at most eight. hardware_concurrency() may
    // return 0 when the number is unknown, hence the inner lower bound of 1. On 8 cores, 200 rows
    // get 200 / 64 = 3 threads.
    const int64_t n_threads =
        std::clamp<int64_t>(rows / kRowsPerThread, 1, std::clamp<int64_t>(std::thread::hardware_concurrency(), 1, 8));
    // Prepares the tables the type may need before the threads start, so that they find them
    // ready.
    ggml_quantize_init(type);
    std::vector<std::thread> threads;
    // Rounded up so that no row is left over: 200 rows on 3 threads give ranges of 67, 67 and 66.
    const int64_t per = (rows + n_threads - 1) / n_threads;
    for (int64_t first = 0; first < rows; first += per) {
        const int64_t n = std::min(per, rows - first);
        // The start is counted in values, not rows, hence the product. Captures are by value
        // because `first` and `n` change with each turn. The ranges do not overlap, so the threads
        // share `dst` without a lock.
        threads.emplace_back([=] { ggml_quantize_chunk(type, src, dst, first * row_length, n, row_length, nullptr); });
    }
    for (auto & t : threads) t.join();
}

}  // namespace

GgufWriter::GgufWriter() : gguf_(gguf_init_empty()) {}

// The gguf context only describes the tensors; their data sits in the ggml contexts, which have to
// be freed separately.
GgufWriter::~GgufWriter() {
    gguf_free(gguf_);
    for (auto * ctx : tensor_ctx_) ggml_free(ctx);
}

// Like the other setters, this replaces a key that already exists, which is how a test overrides a
// value the fixture wrote. Returning the writer lets calls be chained.
GgufWriter & GgufWriter::u32(const std::string & key, uint32_t v) {
    gguf_set_val_u32(gguf_, key.c_str(), v);
    return *this;
}
GgufWriter & GgufWriter::i32(const std::string & key, int32_t v) {
    gguf_set_val_i32(gguf_, key.c_str(), v);
    return *this;
}
GgufWriter & GgufWriter::f32(const std::string & key, float v) {
    gguf_set_val_f32(gguf_, key.c_str(), v);
    return *this;
}
GgufWriter & GgufWriter::boolean(const std::string & key, bool v) {
    gguf_set_val_bool(gguf_, key.c_str(), v);
    return *this;
}
GgufWriter & GgufWriter::str(const std::string & key, const std::string & v) {
    gguf_set_val_str(gguf_, key.c_str(), v.c_str());
    return *this;
}

GgufWriter & GgufWriter::strs(const std::string & key, const std::vector<std::string> & v) {
    std::vector<const char *> p;
    p.reserve(v.size());
    for (const auto & s : v) p.push_back(s.c_str());
    // gguf copies the strings during the call, so the array of pointers may be local.
    gguf_set_arr_str(gguf_, key.c_str(), p.data(), p.size());
    return *this;
}

GgufWriter & GgufWriter::i32s(const std::string & key, const std::vector<int32_t> & v) {
    gguf_set_arr_data(gguf_, key.c_str(), GGUF_TYPE_INT32, v.data(), v.size());
    return *this;
}

GgufWriter & GgufWriter::f32s(const std::string & key, const std::vector<float> & v) {
    gguf_set_arr_data(gguf_, key.c_str(), GGUF_TYPE_FLOAT32, v.data(), v.size());
    return *this;
}

// Removing a key that is not there does nothing.
GgufWriter & GgufWriter::remove(const std::string & key) {
    gguf_remove_key(gguf_, key.c_str());
    return *this;
}

GgufWriter & GgufWriter::alignment(uint32_t bytes) {
    // gguf lays out tensor offsets as tensors are added, so a later change would not match those
    // already placed.
    if (gguf_get_n_tensors(gguf_) != 0) throw std::logic_error("set the alignment before adding tensors");
    gguf_set_val_u32(gguf_, "general.alignment", bytes);
    return *this;
}

// Takes float values in ggml order, the first dimension running fastest, and converts them to the
// storage type at once. The values are not kept, so the caller's vector may go away afterwards.
GgufWriter & GgufWriter::tensor(const std::string & name, ggml_type type, const std::vector<int64_t> & ne,
                                const std::vector<float> & values) {
    if (ne.empty() || ne.size() > GGML_MAX_DIMS) throw std::invalid_argument("tensor rank out of range: " + name);
    int64_t n = 1;
    for (auto d : ne) n *= d;
    if (static_cast<int64_t>(values.size()) != n) throw std::invalid_argument("value count mismatch: " + name);

    // The pool holds one tensor's header, its rows and a little slack. An F32 tensor of {16, 4}
    // needs 64 * 4 = 256 bytes for its rows. The final `false` makes ggml allocate the data inside
    // the pool.
    ggml_init_params params{ggml_tensor_overhead() + ggml_row_size(type, ne[0]) * (n / ne[0]) + 64, nullptr, false};
    ggml_context * ctx = ggml_init(params);
    // Recorded straight away so that the destructor frees the context even if a later step throws.
    tensor_ctx_.push_back(ctx);
    int64_t d[GGML_MAX_DIMS] = {1, 1, 1, 1};
    for (size_t i = 0; i < ne.size(); ++i) d[i] = ne[i];
    ggml_tensor * t = ggml_new_tensor(ctx, type, static_cast<int>(ne.size()), d);
    ggml_set_name(t, name.c_str());

    const int64_t rows = n / ne[0];
    switch (type) {
        case GGML_TYPE_F32:
            std::copy(values.begin(), values.end(), static_cast<float *>(t->data));
            break;
        case GGML_TYPE_F16:
            ggml_fp32_to_fp16_row(values.data(), static_cast<ggml_fp16_t *>(t->data), n);
            break;
        case GGML_TYPE_BF16:
            ggml_fp32_to_bf16_row(values.data(), static_cast<ggml_bf16_t *>(t->data), n);
            break;
        default:
            if (ne[0] % ggml_blck_size(type) != 0)
                throw std::invalid_argument("row not a whole number of blocks: " + name);
            quantize_rows(type, values.data(), t->data, rows, ne[0]);
    }
    gguf_add_tensor(gguf_, t);
    return *this;
}

GgufWriter & GgufWriter::random_tensor(const std::string & name, ggml_type type, const std::vector<int64_t> & ne,
                                       uint64_t seed, float scale) {
    int64_t n = 1;
    for (auto d : ne) n *= d;
    // The values depend on the count, seed and scale only: {4, 6} and {6, 4} hold the same
    // sequence, and the type matters only for storage.
    return tensor(name, type, ne, random_values(static_cast<size_t>(n), seed, scale));
}

namespace {

// ggml's writer pads every tensor to 32 bytes whatever general.alignment says, so the file is
// serialised here from the gguf context's contents.
class FileOut {
  public:
    explicit FileOut(const std::string & path) : f_(std::fopen(path.c_str(), "wb")) {
        if (!f_) throw std::runtime_error("could not create " + path);
    }
    ~FileOut() {
        if (f_) std::fclose(f_);
    }
    void bytes(const void * p, size_t n) {
        // The size test comes first so that an empty write does not call fwrite.
        if (n != 0 && std::fwrite(p, 1, n, f_) != n) throw std::runtime_error("write failed");
        // pad_to() relies on this count, so all output has to go through bytes().
        pos_ += n;
    }
    template <typename T>
    void pod(T v) {
        bytes(&v, sizeof v);
    }
    void string(const char * s) {
        // GGUF strings are a 64-bit length followed by the characters, without a terminating zero.
        const uint64_t n = std::strlen(s);
        pod(n);
        bytes(s, n);
    }
    void pad_to(size_t alignment) {
        // The loop is needed for alignments above the 4096 zeros held here. At position 100 with
        // an alignment of 8192 it writes 4096 and then 3996 bytes.
        static const char zeros[4096] = {};
        while (pos_ % alignment != 0) bytes(zeros, std::min(alignment - pos_ % alignment, sizeof zeros));
    }
    void close() {
        if (std::fclose(f_) != 0) throw std::runtime_error("close failed");
        f_ = nullptr;
    }

  private:
    std::FILE * f_;
    size_t pos_ = 0;
};

size_t scalar_size(gguf_type t) {
    switch (t) {
        case GGUF_TYPE_UINT8:
        case GGUF_TYPE_INT8:
        case GGUF_TYPE_BOOL:
            return 1;
        case GGUF_TYPE_UINT16:
        case GGUF_TYPE_INT16:
            return 2;
        case GGUF_TYPE_UINT32:
        case GGUF_TYPE_INT32:
        case GGUF_TYPE_FLOAT32:
            return 4;
        case GGUF_TYPE_UINT64:
        case GGUF_TYPE_INT64:
        case GGUF_TYPE_FLOAT64:
            return 8;
        default:
            // Strings and arrays have no fixed size. write() handles both before it asks, so this
            // is reached by an array of arrays, for example.
            throw std::logic_error("no scalar size for gguf type");
    }
}

}  // namespace

void GgufWriter::write(const std::string & path, const GgufWriteOptions & options) const {
    const int64_t align_key = gguf_find_key(gguf_, "general.alignment");
    // Without the key, the alignment is the gguf context's own default.
    const size_t alignment = align_key >= 0 ? gguf_get_val_u32(gguf_, align_key) : gguf_get_alignment(gguf_);
    const int64_t n_tensors = gguf_get_n_tensors(gguf_);
    const int64_t n_kv = gguf_get_n_kv(gguf_);
    std::vector<const ggml_tensor *> tensors;
    for (int64_t i = 0; i < n_tensors; ++i) {
        const char * name = gguf_get_tensor_name(gguf_, i);
        const ggml_tensor * t = nullptr;
        // The gguf context gives the name here, and the tensor with its data is looked up in the
        // ggml contexts; once found, it is kept through the remaining turns.
        for (auto * ctx : tensor_ctx_) t = t ? t : ggml_get_tensor(ctx, name);
        tensors.push_back(t);
    }
    {
        FileOut out(path);
        // The fixed header takes 24 bytes: the magic, a 32-bit format version and two 64-bit
        // counts, tensors before keys.
        out.bytes("GGUF", 4);
        out.pod<uint32_t>(3);
        out.pod<int64_t>(n_tensors);
        out.pod<int64_t>(n_kv);
        for (int64_t k = 0; k < n_kv; ++k) {
            out.string(gguf_get_key(gguf_, k));
            const gguf_type type = gguf_get_kv_type(gguf_, k);
            out.pod<uint32_t>(type);
            if (type == GGUF_TYPE_STRING) {
                out.string(gguf_get_val_str(gguf_, k));
            } else if (type == GGUF_TYPE_ARRAY) {
                const gguf_type at = gguf_get_arr_type(gguf_, k);
                const uint64_t n = gguf_get_arr_n(gguf_, k);
                // An array stores its element type and 64-bit count before the elements. An empty
                // one ends after the count.
                out.pod<uint32_t>(at);
                out.pod(n);
                if (at == GGUF_TYPE_STRING) {
                    for (uint64_t i = 0; i < n; ++i) out.string(gguf_get_arr_str(gguf_, k, i));
                } else if (n != 0) {
                    out.bytes(gguf_get_arr_data(gguf_, k), n * scalar_size(at));
                }
            } else {
                out.bytes(gguf_get_val_data(gguf_, k), scalar_size(type));
            }
        }
        // Offsets count from the start of the data section and are worked out before any data is
        // written. They have to use the same rounding as the padding in the data loop below: with
        // an alignment of 32, a tensor of 100 bytes puts the next one at 128.
        uint64_t offset = 0;
        for (const auto * t : tensors) {
            out.string(t->name);
            // ggml leaves out trailing dimensions of 1, so a tensor made as {16, 1} is described
            // with one dimension.
            const int n_dims = ggml_n_dims(t);
            out.pod<uint32_t>(static_cast<uint32_t>(n_dims));
            for (int d = 0; d < n_dims; ++d) out.pod<int64_t>(t->ne[d]);
            out.pod<uint32_t>(t->type);
            out.pod(offset);
            offset += (ggml_nbytes(t) + alignment - 1) / alignment * alignment;
        }
        // Padding goes by the position in the file. Once the data section starts on a multiple of
        // the alignment, that agrees with the offsets counted from its start.
        out.pad_to(alignment);
        for (const auto * t : tensors) {
            out.bytes(t->data, ggml_nbytes(t));
            out.pad_to(alignment);
        }
        out.close();
    }
    if (options.truncate_bytes != 0) {
        const auto size = std::filesystem::file_size(path);
        // This runs after the block above has closed the file, so the size is final. Cutting 100
        // bytes from 1000 leaves 900; cutting as many as there are, or more, leaves an empty file.
        std::filesystem::resize_file(path, size > options.truncate_bytes ? size - options.truncate_bytes : 0);
    }
}

// Converts values to the storage type and back, giving the numbers a reader of the file would see.
// The conversions are those of tensor(), so a test can compare against them without reading a
// file. The value count has to be a multiple of `row_length`.
std::vector<float> dequantized(ggml_type type, const std::vector<float> & values, int64_t row_length) {
    if (type == GGML_TYPE_F32) return values;
    const int64_t rows = static_cast<int64_t>(values.size()) / row_length;
    std::vector<uint8_t> packed(ggml_row_size(type, row_length) * rows);
    std::vector<float> out(values.size());
    const auto * traits = ggml_get_type_traits(type);
    if (type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t *>(packed.data()), values.size());
    } else if (type == GGML_TYPE_BF16) {
        ggml_fp32_to_bf16_row(values.data(), reinterpret_cast<ggml_bf16_t *>(packed.data()), values.size());
    } else {
        // One call covers all rows. Rows are quantised independently, so the result equals that of
        // the threaded ranges in quantize_rows().
        ggml_quantize_chunk(type, values.data(), packed.data(), 0, rows, row_length, nullptr);
    }
    traits->to_float(packed.data(), out.data(), static_cast<int64_t>(values.size()));
    return out;
}

}  // namespace sornak::test
