/*
 * Parses the file in one forward pass: header, mel filters, vocabulary, then tensor headers until
 * the file ends. The helpers share one file position, so their order must follow the file's
 * layout. Sizes read from the file are checked before memory is reserved for them, and tensor
 * payloads are skipped with their offset and byte count recorded. A later streaming call reopens
 * the file and uses such offsets to fill tensors that already exist, passing the bytes through one
 * host buffer.
 */
#include "arch/whisper/whisper_bin.h"

#include <ggml-backend.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "core/log.h"
#include "model/load_context.h"

namespace sornak {
namespace {

constexpr const char * kName = "whisper-bin";
constexpr uint32_t kMagic = 0x67676d6c;
constexpr int32_t kMelColumns = 201;
constexpr uint32_t kMaxTokenLength = 1024;
constexpr int32_t kMaxNameLength = 256;
constexpr int32_t kMultilingualVocab = 51865;

// The numbers are later cast to ggml_type, so this list decides which ones reach ggml's size
// functions. It has gaps: 4, 5 and 16 to 29 are refused although they lie below the highest
// accepted value, 30.
bool accepted_type(int32_t t) {
    switch (t) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 6:
        case 7:
        case 8:
        case 9:
        case 10:
        case 11:
        case 12:
        case 13:
        case 14:
        case 15:
        case 30:
            return true;
        default:
            return false;
    }
}

// unique_ptr does not call its deleter on a null pointer, so a failed fopen never reaches fclose,
// and every early return closes an open file.
struct FileClose {
    void operator()(std::FILE * f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

// Copies raw bytes in the host's byte order with no swapping, so T must have exactly the width and
// layout of the field on disk. A partial read counts as failure.
template <typename T>
bool read_value(std::FILE * f, T * out) {
    return std::fread(out, sizeof(T), 1, f) == 1;
}

// Element count, or nothing when it does not fit 64 bits.
std::optional<uint64_t> element_count(const std::array<int64_t, 4> & ne) {
    // Dimensions that were not stored keep the value 1 and leave the product alone: {3, 80, 512,
    // 1} gives 122880.
    uint64_t n = static_cast<uint64_t>(ne[0]);
    for (size_t i = 1; i < ne.size(); ++i) {
        const uint64_t d = ne[i] < 2 ? 1 : static_cast<uint64_t>(ne[i]);
        // On overflow the builtin has already stored the wrapped product in n, so n must not be
        // used after this point.
        if (__builtin_mul_overflow(n, d, &n)) return std::nullopt;
    }
    return n;
}

// Later readers rely on the hyper-parameters having passed the plausibility check here: n_mels
// bounds the filter bank and n_vocab bounds the vocabulary.
sornak_status read_header(std::FILE * f, WhisperBin * out) {
    uint32_t magic = 0;
    if (!read_value(f, &magic)) return log_load_error(kName, "short read on magic");
    if (magic != kMagic)
        return log_load_error(kName, "bad magic 0x%08x (expected 0x%08x for legacy whisper.cpp .bin)", magic, kMagic);
    WhisperBinHparams & hp = out->hparams;
    // The order of this list is the order of the fields on disk. Swapping two entries would still
    // read without error but put the values in the wrong fields.
    for (int32_t * field : {&hp.n_vocab, &hp.n_audio_ctx, &hp.n_audio_state, &hp.n_audio_head, &hp.n_audio_layer,
                            &hp.n_text_ctx, &hp.n_text_state, &hp.n_text_head, &hp.n_text_layer, &hp.n_mels, &hp.ftype})
        if (!read_value(f, field)) return log_load_error(kName, "short read on hparams");
    if (!whisper_bin_hparams_plausible(hp)) {
        // The status returned by the logging call is dropped, so a readable file with a foreign
        // geometry is reported differently from a damaged one.
        log_load_error(
            kName,
            "hparams do not match a known Whisper geometry (n_audio_layer=%d n_text_layer=%d n_mels=%d n_vocab=%d) "
            "— refusing to load as Whisper",
            hp.n_audio_layer, hp.n_text_layer, hp.n_mels, hp.n_vocab);
        return SORNAK_STATUS_UNSUPPORTED_ARCHITECTURE;
    }
    out->multilingual = hp.n_vocab >= kMultilingualVocab;
    // The accepted sizes 51864, 51865 and 51866 give 99, 99 and 100. The first is below the
    // multilingual threshold, so nothing more is subtracted for it.
    out->n_languages = hp.n_vocab - 51765 - (out->multilingual ? 1 : 0);
    return SORNAK_STATUS_OK;
}

sornak_status read_mel_filters(std::FILE * f, WhisperBin * out) {
    if (!read_value(f, &out->mel_rows) || !read_value(f, &out->mel_cols))
        return log_load_error(kName, "short read on mel filter dims");
    // n_mels is already known to be 80 or 128, so this equality also caps the row count taken from
    // the file.
    if (out->mel_rows != out->hparams.n_mels) {
        return log_load_error(kName, "mel filter n_mel=%d disagrees with hparams n_mels=%d", out->mel_rows,
                              out->hparams.n_mels);
    }
    if (out->mel_rows < 1 || out->mel_cols < 1)
        return log_load_error(kName, "invalid mel filter dims n_mel=%d n_fft=%d", out->mel_rows, out->mel_cols);
    if (out->mel_cols != kMelColumns) {
        return log_load_error(
            kName, "mel filter n_fft=%d is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); refusing to load",
            out->mel_cols);
    }
    // At most 128 x 201 = 25728 floats, so neither the product nor the allocation can grow with a
    // corrupt file.
    const size_t n = static_cast<size_t>(out->mel_rows) * kMelColumns;
    out->mel_filters.resize(n);
    if (std::fread(out->mel_filters.data(), sizeof(float), n, f) != n)
        return log_load_error(kName, "short read on mel filterbank (%zu floats)", n);
    return SORNAK_STATUS_OK;
}

sornak_status read_vocabulary(std::FILE * f, WhisperBin * out) {
    int32_t count = 0;
    if (!read_value(f, &count)) return log_load_error(kName, "short read on vocab count");
    const int32_t n_vocab = out->hparams.n_vocab;
    // The count may differ from n_vocab, but exceed it by no more than 64. With n_vocab at most
    // 51866 the sum cannot overflow, and the reserve below stays small.
    if (count < 1 || count > n_vocab + 64)
        return log_load_error(kName, "implausible vocab count %d (hparams n_vocab=%d)", count, n_vocab);
    out->vocab.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        uint32_t length = 0;
        if (!read_value(f, &length)) return log_load_error(kName, "short read on vocab token %d length", i);
        if (length > kMaxTokenLength) return log_load_error(kName, "vocab token %d claims absurd length %u", i, length);
        // The length was bounded just before, so a corrupt value cannot cause a huge allocation. A
        // zero-length token is still stored as an empty string, which keeps each index in vocab
        // equal to the token's position in the file.
        std::string token(length, '\0');
        if (length > 0 && std::fread(token.data(), 1, length, f) != length)
            return log_load_error(kName, "short read on vocab token %d body", i);
        out->vocab.push_back(std::move(token));
    }
    return SORNAK_STATUS_OK;
}

// One tensor header and its payload's place; `done` when the file ends cleanly before it.
sornak_status read_tensor(std::FILE * f, uint64_t file_size, WhisperBin * out, bool * done) {
    const size_t n_read = out->tensors.size();
    int32_t n_dims = 0, name_length = 0, type = 0;
    // Read as single bytes rather than one item, so that a clean end (0 bytes) can be told from a
    // header cut off after 1 to 3 bytes.
    const size_t got = std::fread(&n_dims, 1, sizeof n_dims, f);
    // A read error also yields 0 bytes but does not set end-of-file; it falls through to the
    // truncation message below.
    if (got == 0 && std::feof(f)) {
        *done = true;
        return n_read == 0 ? log_load_error(kName, "file declares no tensors") : SORNAK_STATUS_OK;
    }
    if (got != sizeof n_dims || !read_value(f, &name_length) || !read_value(f, &type))
        return log_load_error(kName, "truncated tensor header (after %zu tensors)", n_read);
    if (n_dims < 1 || n_dims > 4) return log_load_error(kName, "tensor n_dims=%d out of range", n_dims);
    if (name_length < 1 || name_length > kMaxNameLength)
        return log_load_error(kName, "tensor name_len=%d out of range", name_length);
    if (!accepted_type(type)) return log_load_error(kName, "unknown ttype %d", type);
    WhisperBinTensor t;
    t.type = type;
    t.n_dims = n_dims;
    // Only n_dims values are stored in the file; the remaining entries of ne keep their default of
    // 1.
    for (int32_t i = 0; i < n_dims; ++i) {
        int32_t d = 0;
        if (!read_value(f, &d)) return log_load_error(kName, "truncated tensor dims");
        if (d < 1) return log_load_error(kName, "tensor dim ne[%d]=%d non-positive", i, d);
        t.ne[static_cast<size_t>(i)] = d;
    }
    t.name.assign(static_cast<size_t>(name_length), '\0');
    if (std::fread(t.name.data(), 1, t.name.size(), f) != t.name.size())
        return log_load_error(kName, "truncated tensor name");
    const auto ne = [&](size_t i) { return static_cast<long long>(t.ne[i]); };
    // Four dimensions of up to 2^31 each can exceed 64 bits.
    if (!element_count(t.ne)) {
        return log_load_error(kName, "tensor \"%s\" element count overflows (ne=[%lld,%lld,%lld,%lld])", t.name.c_str(),
                              ne(0), ne(1), ne(2), ne(3));
    }
    // Each dimension is at least 1 here, so a valid tensor never has 0 bytes and 0 can serve as
    // the failure value.
    t.nbytes = legacy_tensor_nbytes(type, t.ne);
    if (t.nbytes == 0) {
        return log_load_error(
            kName, "tensor \"%s\" has 0 nbytes (type=%s, ne=[%lld,%lld,%lld,%lld] not a multiple of block size)",
            t.name.c_str(), ggml_type_name(static_cast<ggml_type>(type)), ne(0), ne(1), ne(2), ne(3));
    }
    const long position = std::ftell(f);
    // The size test below subtracts the offset from the file size instead of adding nbytes to the
    // offset, a sum that could overflow. With offset 1000, nbytes 500 and a file of 1400 bytes,
    // 500 > 400 and the tensor is refused.
    t.offset = position < 0 ? 0 : static_cast<uint64_t>(position);
    // A seek past the end succeeds, so the payload is measured against the file's size.
    if (position < 0 || t.nbytes > file_size - t.offset || std::fseek(f, static_cast<long>(t.nbytes), SEEK_CUR) != 0) {
        return log_load_error(
            kName, "tensor \"%s\" payload runs past end of file (offset=%llu nbytes=%llu) — file is truncated",
            t.name.c_str(), static_cast<unsigned long long>(t.offset), static_cast<unsigned long long>(t.nbytes));
    }
    // Reached only once the payload has been skipped, so the file position is at the next header
    // and the list holds no half-read entry.
    out->tensors.push_back(std::move(t));
    return SORNAK_STATUS_OK;
}

}  // namespace

bool whisper_bin_hparams_plausible(const WhisperBinHparams & hp) {
    const auto in = [](int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; };
    // Both values are tested for being positive before the remainder is taken, which rules out a
    // division by zero. A state of 512 with 8 heads passes; 512 with 7 does not.
    const auto heads_divide = [](int32_t state, int32_t heads) { return state > 0 && heads > 0 && state % heads == 0; };
    // The ftype test looks at the remainder by 1000 because ggml puts a quantization version in
    // the thousands: 2007 is judged as 7.
    return in(hp.n_audio_layer, 1, 64) && in(hp.n_text_layer, 1, 64) && (hp.n_mels == 80 || hp.n_mels == 128) &&
           in(hp.n_vocab, 51864, 51866) && heads_divide(hp.n_audio_state, hp.n_audio_head) &&
           heads_divide(hp.n_text_state, hp.n_text_head) && in(hp.n_audio_ctx, 1, 4096) && in(hp.n_text_ctx, 1, 4096) &&
           hp.ftype >= 0 && hp.ftype % 1000 <= 30;
}

uint64_t legacy_tensor_nbytes(int32_t type, const std::array<int64_t, 4> & ne) {
    // ggml looks up block and type sizes by this number, so it has to be in range before the calls
    // below.
    if (type < 0 || type >= GGML_TYPE_COUNT) return 0;
    const int64_t block = ggml_blck_size(static_cast<ggml_type>(type));
    const std::optional<uint64_t> n = element_count(ne);
    // The block size is tested first because it is the divisor of the remainder. For a type with
    // 32 elements in a block of 18 bytes, 64 elements give 2 blocks and 36 bytes, while 65
    // elements give 0.
    if (block <= 0 || !n || *n % static_cast<uint64_t>(block) != 0) return 0;
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(*n / static_cast<uint64_t>(block), ggml_type_size(static_cast<ggml_type>(type)), &bytes))
        return 0;
    return bytes;
}

sornak_status read_whisper_bin(const char * path, WhisperBin * out) {
    // A null `out` is refused before the reset writes through it, and the reset comes before the
    // path check, so even a null path leaves no data from an earlier call. After a later failure
    // `out` can hold the parts read so far; only the status says whether it is complete.
    if (!out) return SORNAK_STATUS_INVALID_ARGUMENT;
    *out = WhisperBin{};
    if (!path) return SORNAK_STATUS_INVALID_ARGUMENT;
    if (path_is_missing(path)) return SORNAK_STATUS_FILE_NOT_FOUND;
    out->path = path;
    const File f(std::fopen(path, "rb"));
    if (!f) return log_load_error(kName, "failed to open %s", path);
    uint64_t file_size = 0;
    if (std::fseek(f.get(), 0, SEEK_END) == 0) {
        const long end = std::ftell(f.get());
        file_size = end < 0 ? 0 : static_cast<uint64_t>(end);
    }
    // Returns to the start after the size measurement and clears the stream's error and
    // end-of-file flags, which read_tensor depends on.
    std::rewind(f.get());
    sornak_status st = read_header(f.get(), out);
    if (st == SORNAK_STATUS_OK) st = read_mel_filters(f.get(), out);
    if (st == SORNAK_STATUS_OK) st = read_vocabulary(f.get(), out);
    // Each call consumes one tensor. The loop ends at the first failure or when read_tensor meets
    // the end of the file, since the tensor count is not read from anywhere.
    for (bool done = false; st == SORNAK_STATUS_OK && !done;) st = read_tensor(f.get(), file_size, out, &done);
    return st;
}

sornak_status stream_whisper_bin_tensors(const char * path, const std::vector<WhisperBinStreamSlot> & slots,
                                         const char * name) {
    const File f(path ? std::fopen(path, "rb") : nullptr);
    if (!f) {
        log_message(kLogError, "%s: failed to reopen %s for tensor data", name, path ? path : "(null)");
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    std::vector<unsigned char> staging;
    // Slots are handled one by one, so a failure leaves the tensors of earlier slots already
    // filled.
    for (const WhisperBinStreamSlot & slot : slots) {
        if (!slot.dst) {
            log_message(kLogError, "%s: stream slot has null dst tensor", name);
            return SORNAK_STATUS_GGUF_LOAD_ERROR;
        }
        const char * tensor = ggml_get_name(slot.dst);
        // Equal sizes guarantee that the copy below fills the destination exactly, neither running
        // past it nor leaving a stale tail.
        if (ggml_nbytes(slot.dst) != slot.nbytes) {
            log_message(kLogError, "%s: tensor \"%s\" byte-size mismatch (.bin says %llu, ggml expects %zu)", name,
                        tensor, static_cast<unsigned long long>(slot.nbytes), ggml_nbytes(slot.dst));
            return SORNAK_STATUS_GGUF_LOAD_ERROR;
        }
        // The seek is absolute, so slots may come in any order.
        if (std::fseek(f.get(), static_cast<long>(slot.offset), SEEK_SET) != 0) {
            log_message(kLogError, "%s: seek failed for tensor \"%s\"", name, tensor);
            return SORNAK_STATUS_GGUF_LOAD_ERROR;
        }
        // The buffer only grows, ending at the size of the largest payload seen. Bytes left from a
        // bigger tensor do no harm because only slot.nbytes are read and copied.
        if (staging.size() < slot.nbytes) staging.resize(slot.nbytes);
        if (std::fread(staging.data(), 1, slot.nbytes, f.get()) != slot.nbytes) {
            log_message(kLogError, "%s: short read for tensor \"%s\"", name, tensor);
            return SORNAK_STATUS_GGUF_LOAD_ERROR;
        }
        // The copy is complete when this returns, which lets the next slot reuse the buffer. The
        // tensor must already have backend memory.
        ggml_backend_tensor_set(slot.dst, staging.data(), 0, slot.nbytes);
    }
    return SORNAK_STATUS_OK;
}

}  // namespace sornak
