/*
 * Turns a path into a loaded model. load_checked checks the arguments, settles the load parameters
 * in a copy of its own, lets the first bytes of the file choose one of three loaders and puts the
 * result through the role check. load_model_file wraps it, so that each early return may leave a
 * model in *out and have it destroyed in one place. GGUF files take one more step, the lookup of
 * their architecture's load hook in the registry.
 */
#include "model/loader.h"

#include <ggml.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/log.h"
#include "core/versioned_records.h"
#include "model/arch_descriptors.h"
#include "model/load_context.h"
#include "model/model.h"
#include "model/registry.h"

namespace sornak {
namespace {

constexpr uint32_t kGgmlMagic = 0x67676d6c;  // "lmgg" as a little-endian u32
// Both the value expected in the length field after the magic and the size of the tag compared,
// "silero-16k" without its terminator.
constexpr uint32_t kSileroTagLength = 10;

enum class FileKind { kGguf, kLegacyWhisper, kLegacySilero };

uint32_t le_u32(const unsigned char * b) {
    // Each byte is widened before its shift, as a promoted int could not hold a byte of 0x80 or
    // more shifted by 24. The bytes 6c 6d 67 67 give 0x67676d6c whatever the host's byte order.
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

// Decides the file kind from its first bytes; 4 when the file cannot be opened or holds fewer
// than 4 bytes.
sornak_status sniff(const char * path, FileKind * kind) {
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> f(std::fopen(path, "rb"), std::fclose);
    if (!f) {
        log_message(kLogError, "sornak_model_load_file: cannot open %s", path);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    unsigned char head[4];
    if (std::fread(head, 1, 4, f.get()) != 4) {
        // A short read has two causes, told apart only in the log: the status is the same.
        if (std::ferror(f.get()))
            log_message(kLogError, "sornak_model_load_file: cannot read %s", path);
        else
            log_message(kLogError, "sornak_model_load_file: %s is shorter than 4 bytes", path);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    *kind = FileKind::kGguf;
    // No GGUF magic is looked for, so a file of any other kind also goes to load_gguf, where
    // ctx.open judges it next.
    if (le_u32(head) != kGgmlMagic) return SORNAK_STATUS_OK;
    *kind = FileKind::kLegacyWhisper;
    unsigned char version[4];
    char tag[kSileroTagLength];
    // The reads run in file order, the length at offset 4 and the tag at offset 8. A file that
    // ends early or differs at either stays kLegacyWhisper.
    if (std::fread(version, 1, 4, f.get()) == 4 && le_u32(version) == kSileroTagLength &&
        std::fread(tag, 1, sizeof tag, f.get()) == sizeof tag && std::memcmp(tag, "silero-16k", sizeof tag) == 0)
        *kind = FileKind::kLegacySilero;
    return SORNAK_STATUS_OK;
}

sornak_status load_gguf(const char * path, const sornak_model_load_params & params, sornak_model ** out) {
    LoadContext ctx;
    sornak_status st = ctx.open(path);
    if (st != SORNAK_STATUS_OK) return st;
    const sornak_arch_ops * ops = find_arch_ops(ctx.architecture.c_str());
    if (!ops) {
        log_message(kLogError, "sornak_model_load_file: unsupported architecture '%s'", ctx.architecture.c_str());
        return SORNAK_STATUS_UNSUPPORTED_ARCHITECTURE;
    }
    if (!ops->load) {
        log_message(kLogError, "sornak_model_load_file: arch '%s' has no load hook", ops->name);
        return SORNAK_STATUS_NOT_IMPLEMENTED;
    }
    // ctx ends with this function and params with the caller's frame, so a model must not keep a
    // pointer to either.
    st = ops->load(&ctx, &params, out);
    if (st != SORNAK_STATUS_OK) return st;
    if (*out) (*out)->string_keys = ctx.strings;
    return SORNAK_STATUS_OK;
}

sornak_status load_checked(const char * path, const sornak_model_load_params * params, sornak_model ** out) {
    static std::once_flag timer_once;
    std::call_once(timer_once, ggml_time_init);

    // out is cleared before anything else can fail: load_model_file deletes whatever a failed load
    // leaves in *out, which must not be the caller's old value.
    if (!out) return SORNAK_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    if (!path) return SORNAK_STATUS_INVALID_ARGUMENT;

    sornak_model_load_params copy;
    sornak_model_load_params_init(&copy);
    if (params) {
        const sornak_status st = read_record(*params, &copy);
        if (st != SORNAK_STATUS_OK) return st;
        // Any non-zero byte means true; read it as a byte so that no invalid bool is ever loaded.
        unsigned char raw = 0;
        std::memcpy(&raw, &copy.disable_mmap, 1);
        copy.disable_mmap = raw != 0;
    }
    // SORNAK_BACKEND_ROCM serves as the highest request; a value added above it is refused until
    // this bound moves.
    if (copy.backend_request > SORNAK_BACKEND_ROCM) {
        log_message(kLogError, "sornak_model_load_file: invalid backend request %d",
                    static_cast<int>(copy.backend_request));
        return SORNAK_STATUS_INVALID_ARGUMENT;
    }
    // Asked before the sniff, which would report a missing file as GGUF_LOAD_ERROR.
    if (path_is_missing(path)) {
        log_message(kLogError, "sornak_model_load_file: file not found: %s", path);
        return SORNAK_STATUS_FILE_NOT_FOUND;
    }
    FileKind kind;
    sornak_status st = sniff(path, &kind);
    if (st != SORNAK_STATUS_OK) return st;
    // A legacy file names no roles, so its model serves what the descriptor's hooks serve, as a
    // GGUF file of the same architecture does.
    switch (kind) {
        case FileKind::kLegacySilero:
            st = silero_vad::load_legacy_bin(path, &copy, out);
            break;
        case FileKind::kLegacyWhisper:
            st = whisper::load_legacy_bin(path, &copy, out);
            break;
        case FileKind::kGguf:
            st = load_gguf(path, copy, out);
            break;
    }
    if (st != SORNAK_STATUS_OK) return st;
    // A model that fails here is still in *out, and load_model_file destroys it.
    return *out ? check_model_roles(*out) : SORNAK_STATUS_OK;
}

}  // namespace

sornak_status load_model_file(const char * path, const sornak_model_load_params * params, sornak_model ** out) {
    const sornak_status st = load_checked(path, params, out);
    if (st != SORNAK_STATUS_OK && out && *out) {
        delete *out;
        *out = nullptr;
    }
    return st;
}

}  // namespace sornak
