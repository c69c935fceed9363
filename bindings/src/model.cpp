/*
 * Loads a model through the engine and reports what it can do. load() checks the engine version,
 * then the path, fills the engine's parameters from the options and gives the raw handle to a
 * shared Handle. The queries go through raw() and copy the engine's texts into owned strings.
 */
#include "sornak_bind/model.h"

#include <format>

#include "sornak_bind/strings.h"
#include "sornak_bind/version.h"

namespace sornak_bind {
namespace {

std::vector<std::string> copy_list(const char * const * items, int32_t count) {
    std::vector<std::string> out;
    // A negative count must stop here: cast to size_t it would ask reserve for an enormous size.
    if (!items || count <= 0) return out;
    out.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) out.push_back(string_from_c(items[i]));
    return out;
}

}  // namespace

Result<Model> Model::load(const std::filesystem::path & path, const LoadOptions & options) {
    // This comes before any other engine call in load(), so a mismatched engine is never handed
    // the parameter struct.
    if (const auto mismatch = check_version()) return Error{.kind = ErrorKind::VersionMismatch, .message = *mismatch};
    const std::string & bytes = path.native();
    // The engine gets a C string, which ends at the first NUL: "/tmp\0x.gguf" would be opened as
    // "/tmp".
    if (bytes.find('\0') != std::string::npos) return Error::interior_nul(bytes);

    sornak_model_load_params params;
    // Init must precede the assignments, which override its values.
    sornak_model_load_params_init(&params);
    params.backend_request = backend_request(options.backend);
    params.device = options.device;
    params.disable_mmap = options.disable_mmap;

    sornak_model * raw = nullptr;
    const sornak_status status = sornak_model_load_file(bytes.c_str(), &params, &raw);
    // On failure the engine has freed whatever it built and left the handle null.
    if (status != SORNAK_STATUS_OK) return Error::from_status(status, std::format("load {}", lossy_utf8(bytes)));
    try {
        return Model(std::make_shared<Handle>(raw));
    } catch (...) {
        // If allocating the Handle throws, nothing owns the raw model yet, so it is freed before
        // the exception goes on.
        sornak_model_free(raw);
        throw;
    }
}

Result<Capabilities> Model::capabilities() const {
    sornak_capabilities caps;
    sornak_capabilities_init(&caps);
    const sornak_status status = sornak_model_get_capabilities(raw(), &caps);
    if (status != SORNAK_STATUS_OK) return Error::from_status(status, "capabilities");
    Capabilities out;
    out.languages = copy_list(caps.languages, caps.n_languages);
    out.target_languages = copy_list(caps.target_languages, caps.n_target_languages);
    out.sample_rate = caps.sample_rate;
    out.lang_detect = caps.lang_detect;
    out.translate = caps.translate;
    out.streaming = caps.streaming;
    out.realtime = caps.realtime;
    out.max_audio_ms = caps.max_audio_ms;
    out.timestamps = timestamps_kind(caps.timestamps);
    return out;
}

std::string Model::backend_name() const { return string_from_c(sornak_model_backend(raw())); }

}  // namespace sornak_bind
