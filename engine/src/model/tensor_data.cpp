// Reading tensor data from a model file: the weights that are not mapped, and single F32 tensors
// into host memory.
#include <gguf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/log.h"
#include "model/load_context.h"
#include "model/weights.h"

namespace sornak {
namespace {

// Bytes of one staged read, 16 MiB: a 40 MiB tensor bound for device memory goes over in pieces of
// 16, 16 and 8 MiB. Conversion exceeds it only when a single row is larger.
constexpr size_t kStagingPiece = size_t{16} << 20;

using File = std::unique_ptr<std::FILE, int (*)(std::FILE *)>;

// A failed fopen gives an empty File, which callers must test; unique_ptr does not call fclose on
// null.
File open_file(const std::string & path) { return File(std::fopen(path.c_str(), "rb"), std::fclose); }

// fseeko takes an off_t, where fseek takes a long, which on some platforms is 32 bits wide and too
// small for offsets in large model files.
bool seek(std::FILE * f, size_t offset) { return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0; }

// Whether a tensor stored as `from` with `file_elements` values can be turned into the declared
// tensor: float values of the same count, and a declared type ggml produces from floats without
// an importance matrix.
bool convertible(ggml_type from, int64_t file_elements, const ggml_tensor * t) {
    // Quantised sources are refused here, so a quantised tensor loads only when file and
    // declaration agree and its bytes are copied as they are.
    if (from != GGML_TYPE_F32 && from != GGML_TYPE_F16 && from != GGML_TYPE_BF16) return false;
    // convert writes row r at r times the row size, which is right only for a tensor without gaps.
    if (file_elements != ggml_nelements(t) || !ggml_is_contiguous(t)) return false;
    if (t->type == GGML_TYPE_F32) return true;
    // convert calls from_float_ref without testing it, so a type that lacks it has to be refused
    // here.
    return ggml_get_type_traits(t->type)->from_float_ref && !ggml_quantize_requires_imatrix(t->type);
}

// Dimensions a tensor does not use are 1, so the product over all of them is the value count: 512
// x 80 x 1 x 1 gives 40960.
int64_t file_elements(const gguf_context * gguf, int64_t id) {
    const int64_t * ne = gguf_get_tensor_ne(gguf, id);
    int64_t n = 1;
    for (int d = 0; d < GGML_MAX_DIMS; ++d) n *= ne[d];
    return n;
}

// Reads tensors into their buffers, reusing one staging area for devices that do not share host
// memory and for conversions.
class TensorReader {
  public:
    // Borrows both pointers. The reader never seeks: the caller puts the file at the tensor's
    // first byte before each copy or convert.
    TensorReader(std::FILE * f, const char * name) : f_(f), name_(name) {}

    // The stored bytes as they are.
    sornak_status copy(ggml_tensor * t) {
        const size_t size = ggml_nbytes(t);
        // Host memory is filled straight from the file, which saves the staging copy.
        if (ggml_backend_buffer_is_host(t->buffer)) {
            if (std::fread(t->data, 1, size, f_) != size) return short_read(t, size);
            return SORNAK_STATUS_OK;
        }
        // The staging area only grows, so later tensors reuse it. `done` is both the bytes read so
        // far and the offset in the tensor.
        for (size_t done = 0; done < size;) {
            const size_t piece = std::min(kStagingPiece, size - done);
            if (staging_.size() < piece) staging_.resize(piece);
            if (std::fread(staging_.data(), 1, piece, f_) != piece) return short_read(t, size);
            ggml_backend_tensor_set(t, staging_.data(), done, piece);
            done += piece;
        }
        return SORNAK_STATUS_OK;
    }

    // F32, F16 or BF16 values turned into the declared type, a piece of whole rows at a time.
    sornak_status convert(ggml_tensor * t, ggml_type from, size_t stored_size) {
        // Works in whole rows because quantised blocks lie within a row; a piece that ended inside
        // a block could not be encoded.
        const int64_t row = t->ne[0];
        const int64_t n_rows = ggml_nelements(t) / row;
        const size_t src_row = static_cast<size_t>(row) * ggml_type_size(from);
        // Size of a row in the declared type, block overhead included: 1024 values in Q8_0 are 32
        // blocks of 34 bytes, 1088 bytes.
        const size_t dst_row = ggml_row_size(t->type, row);
        // With F16 rows of 1024 values, src_row is 2048 bytes and a piece holds 8192 rows. The
        // lower bound of 1 keeps the loop advancing when a row is larger than the staging piece.
        const int64_t rows_per_piece = std::max<int64_t>(1, static_cast<int64_t>(kStagingPiece / src_row));
        const auto * src_traits = ggml_get_type_traits(from);
        const auto * dst_traits = ggml_get_type_traits(t->type);
        for (int64_t r0 = 0; r0 < n_rows; r0 += rows_per_piece) {
            const int64_t rows = std::min(rows_per_piece, n_rows - r0);
            const int64_t n = rows * row;
            if (staging_.size() < rows * src_row) staging_.resize(rows * src_row);
            if (std::fread(staging_.data(), 1, rows * src_row, f_) != rows * src_row) return short_read(t, stored_size);
            // F16 and BF16 double in size here: a 16 MiB piece becomes 32 MiB of floats.
            floats_.resize(static_cast<size_t>(n));
            // ggml has no to_float for F32, so these values are copied and not sent through the
            // traits.
            if (from == GGML_TYPE_F32)
                std::memcpy(floats_.data(), staging_.data(), n * sizeof(float));
            else
                src_traits->to_float(staging_.data(), floats_.data(), n);
            const void * out = floats_.data();
            // A declared F32 tensor takes the floats directly; other types are encoded first. n
            // covers whole rows, so the encoded rows lie one after another.
            if (t->type != GGML_TYPE_F32) {
                converted_.resize(rows * dst_row);
                dst_traits->from_float_ref(floats_.data(), converted_.data(), n);
                out = converted_.data();
            }
            // The offset counts rows in the declared type, not the stored one: a second piece
            // starting at row 8192 with 1088-byte rows goes to byte 8912896.
            ggml_backend_tensor_set(t, out, r0 * dst_row, rows * dst_row);
        }
        return SORNAK_STATUS_OK;
    }

  private:
    // `size` is what the whole tensor takes in the file, not the piece that failed.
    sornak_status short_read(const ggml_tensor * t, size_t size) {
        log_message(kLogError, "%s: short read for tensor \"%s\" (%zu bytes)", name_, t->name, size);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }

    std::FILE * f_;
    const char * name_;
    // Raw bytes as read from the file.
    std::vector<unsigned char> staging_;
    // The current piece as floats, the common form between stored and declared type.
    std::vector<float> floats_;
    // The current piece in the declared type; unused when that is F32.
    std::vector<unsigned char> converted_;
};

}  // namespace

// Walks the declared tensors, not the file's, so extra tensors in the file are ignored. The first
// failure ends the load and leaves the tensors before it filled.
sornak_status load_tensor_data(const LoadContext * ctx, const gguf_context * gguf, ggml_context * weights,
                               const char * name, WeightStorage * storage) {
    if (!ctx || !gguf || !weights || !storage) return SORNAK_STATUS_INVALID_ARGUMENT;
    File f = open_file(ctx->path);
    if (!f) {
        log_message(kLogError, "%s: failed to reopen %s for tensor data", name, ctx->path.c_str());
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    const size_t data_offset = gguf_get_data_offset(gguf);
    TensorReader reader(f.get(), name);
    for (ggml_tensor * t = ggml_get_first_tensor(weights); t; t = ggml_get_next_tensor(weights, t)) {
        if (storage->is_mapped(t)) continue;
        const int64_t id = gguf_find_tensor(gguf, t->name);
        if (id < 0) {
            log_message(kLogError, "%s: tensor \"%s\" not in gguf data", name, t->name);
            return SORNAK_STATUS_GGUF_LOAD_ERROR;
        }
        // Tested before any read because copy and convert write through the tensor's buffer.
        if (!t->buffer) {
            log_message(kLogError, "%s: tensor \"%s\" has no storage", name, t->name);
            return SORNAK_STATUS_BACKEND_ERROR;
        }
        const ggml_type stored = gguf_get_tensor_type(gguf, id);
        const size_t stored_size = gguf_get_tensor_size(gguf, id);
        // Size alone would not do: F16 and BF16 both take 2 bytes a value, so equal sizes can hold
        // different encodings. Such a pair goes through convert.
        const bool as_stored = stored == t->type && stored_size == ggml_nbytes(t);
        if (!as_stored && !convertible(stored, file_elements(gguf, id), t)) {
            log_message(kLogError,
                        "%s: tensor \"%s\" is stored as %s (%zu bytes) but declared as %s (%zu bytes); "
                        "cannot convert",
                        name, t->name, ggml_type_name(stored), stored_size, ggml_type_name(t->type), ggml_nbytes(t));
            return SORNAK_STATUS_GGUF_LOAD_ERROR;
        }
        // Tensor offsets count from the start of the data section, hence the sum. Seeking for each
        // tensor makes the result independent of the file's order and of skipped tensors.
        if (!seek(f.get(), data_offset + gguf_get_tensor_offset(gguf, id))) {
            log_message(kLogError, "%s: seek failed for tensor \"%s\"", name, t->name);
            return SORNAK_STATUS_GGUF_LOAD_ERROR;
        }
        const sornak_status st = as_stored ? reader.copy(t) : reader.convert(t, stored, stored_size);
        if (st != SORNAK_STATUS_OK) return st;
    }
    return SORNAK_STATUS_OK;
}

// An expected_count of 0 accepts any length. `out` is empty after every failure. An absent tensor
// is reported without a log line, so a caller can probe for one.
int read_f32_tensor(const gguf_context * gguf, const LoadContext * ctx, const char * tensor, uint64_t expected_count,
                    const char * name, std::vector<float> * out) {
    out->clear();
    const int64_t id = gguf && tensor ? gguf_find_tensor(gguf, tensor) : -1;
    if (id < 0) return kReadF32Absent;
    const ggml_type type = gguf_get_tensor_type(gguf, id);
    if (type != GGML_TYPE_F32) {
        log_message(kLogError, "%s: tensor \"%s\" has type %d, expected F32 (%d)", name, tensor, static_cast<int>(type),
                    static_cast<int>(GGML_TYPE_F32));
        return kReadF32NotF32;
    }
    const size_t size = gguf_get_tensor_size(gguf, id);
    // Also keeps the division below exact and refuses an empty tensor.
    if (size == 0 || size % sizeof(float) != 0) {
        log_message(kLogError, "%s: tensor \"%s\" has %zu bytes (not a multiple of %zu)", name, tensor, size,
                    sizeof(float));
        return kReadF32BadSize;
    }
    const size_t count = size / sizeof(float);
    if (expected_count != 0 && expected_count != count) {
        log_message(kLogError, "%s: tensor \"%s\" has %zu elements, expected %zu", name, tensor, count,
                    static_cast<size_t>(expected_count));
        return kReadF32BadSize;
    }
    // A null ctx gives an empty File and so ends in the same error as a file that does not open.
    File f = ctx ? open_file(ctx->path) : File(nullptr, std::fclose);
    if (!f) {
        log_message(kLogError, "%s: failed to open %s for tensor \"%s\"", name, ctx ? ctx->path.c_str() : "(null)",
                    tensor);
        return kReadF32ReadError;
    }
    if (!seek(f.get(), gguf_get_data_offset(gguf) + gguf_get_tensor_offset(gguf, id))) {
        log_message(kLogError, "%s: seek failed for tensor \"%s\"", name, tensor);
        return kReadF32ReadError;
    }
    out->resize(count);
    const size_t got = std::fread(out->data(), 1, size, f.get());
    if (got != size) {
        log_message(kLogError, "%s: short read for tensor \"%s\" (got %zu of %zu bytes)", name, tensor, got, size);
        // Drops the partly filled values, so a caller never sees a truncated tensor.
        out->clear();
        return kReadF32ReadError;
    }
    return kReadF32Ok;
}

}  // namespace sornak
