/*
 * Turns a load request into a published engine. A request starts one detached worker, which
 * repeats the load while further requests are pending. Each load finds or fetches the model file,
 * opens it on a back end, creates a session, puts the engine into state_ and only then warms it
 * up. Failures before that point go through fail(), which chooses the user's sentence by the words
 * in the raw text, so the wording of messages made here, in the download and in the file search
 * matters. mutex_ guards running_ and again_.
 */
#include "engine/loader.h"

#include <array>
#include <chrono>
#include <format>
#include <system_error>
#include <utility>

#include "engine/warm_up.h"
#include "util/log.h"
#include "util/text_file.h"
#include "util/threads.h"
#include "util/unicode.h"

namespace quorvel {
namespace fs = std::filesystem;

namespace {

// In order of preference: the search tries them from left to right, and entry 0 is also the file
// whose checksum is looked at after a failed load.
constexpr std::array<std::string_view, 2> kModelIds = {"parakeet", "parakeet-q8"};

// Held while a loader looks for the model file and downloads it, so that two loaders never write
// the same file.
std::mutex & engine_load_lock() {
    // One lock for the whole process, not one per loader, as separate loaders can share a models
    // folder.
    static std::mutex lock;
    return lock;
}

// The first model file found; the default one's search message when none is.
Result<fs::path> find_model(const std::optional<fs::path> & models) {
    std::optional<Result<fs::path>> first;
    for (const std::string_view id : kModelIds) {
        auto found = resolve_model(id, models);
        if (found) return found;
        if (!first) first = std::move(found);
    }
    // kModelIds is not empty, so a loop that ends without returning has stored an error in first.
    return std::move(*first);
}

// Changes A to Z only; the bytes of multi-byte UTF-8 characters pass through as they are.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char & c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

DeviceChoice parse_device(const Json & device) {
    if (!device.is_string()) return DeviceChoice::Auto;
    // get_ref needs the string check above. " CUDA " becomes "cuda" here and then gives Gpu.
    const std::string name = ascii_lower(trim_white_space(device.get_ref<const std::string &>()));
    if (name == "cpu") return DeviceChoice::Cpu;
    if (name == "gpu" || name == "cuda" || name == "metal" || name == "vulkan") return DeviceChoice::Gpu;
    return DeviceChoice::Auto;
}

sornak_bind::Backend backend_for(DeviceChoice choice) {
    switch (choice) {
        case DeviceChoice::Cpu:
            return sornak_bind::Backend::Cpu;
        case DeviceChoice::Gpu:
            return sornak_bind::Backend::Metal;
        case DeviceChoice::Auto:
            break;
    }
    return sornak_bind::Backend::Auto;
}

// The first match wins, so order matters: "model download failed: offline" gets the connection
// advice, not the one about a stopped download. has() matches anywhere in the text, while the
// later tests look only at its start. The branch for a missing download address cuts its part from
// the original text, not the lowered copy, so that a path keeps its case.
std::string load_failure_sentence(std::string_view failure) {
    const std::string t = to_lower(failure);
    // The words passed in must be lower-case, because they are searched for in the lowered copy.
    const auto has = [&](std::initializer_list<std::string_view> words) {
        for (const std::string_view w : words)
            if (t.find(w) != std::string::npos) return true;
        return false;
    };
    if (has({"damaged and has been removed", "checksum"}))
        return "The speech model download was damaged. Press Retry in the Quorvel window to download it again.";
    if (has({"offline", "download setup failed"}))
        return "Couldn't download the speech model. Check your internet connection, then press Retry in the Quorvel "
               "window.";
    if (has({"interrupted", "stopped at", "model download failed"}))
        return "The speech model download stopped. Press Retry in the Quorvel window to continue where it left off.";
    // The last word catches find_or_download's message about having no per-user folder.
    if (has({"disk is full", "could not write", "could not create", "could not move", "could not replace",
             "xdg_data_home"}))
        return "Couldn't save the speech model on this computer. Free up about 500 MB, then press Retry in the "
               "Quorvel window.";
    // These are the prefixes load() puts before a failed model load and a failed session.
    if (t.starts_with("could not load") || t.starts_with("session"))
        return "The speech model didn't start. Press Retry in the Quorvel window. If it fails again, choose "
               "Processor in Settings.";
    if (t.starts_with("model not found"))
        return "The speech model is missing. Press Retry in the Quorvel window to download it.";
    // A build without a download address: say where the file goes instead of a network error.
    if (const auto put = failure.find("; put "); t.starts_with("no download address") && put != std::string::npos)
        return std::format("The speech model is missing. Put {}, then press Retry in the Quorvel window.",
                           failure.substr(put + 6));
    return "The speech model didn't start. Press Retry in the Quorvel window, or restart Quorvel.";
}

EngineLoader::EngineLoader(EngineState & state, ModelDownload & download, Hooks hooks)
    : state_(state), download_(download), hooks_(std::move(hooks)) {}

void EngineLoader::request_load() {
    std::lock_guard lock(mutex_);
    // Set under mutex_, where run_loads also clears it, so a worker that is just finishing cannot
    // wipe the flag of a new request.
    state_.loading = true;
    if (running_) {
        again_ = true;
        return;
    }
    // Set before the thread exists: a second request then queues instead of starting another
    // worker, and a wait_idle right after this call does wait.
    running_ = true;
    spawn_detached([this] { run_loads(); });
}

void EngineLoader::retry() {
    if (!engine_loaded(state_) && !state_.loading.load(std::memory_order_acquire)) request_load();
}

void EngineLoader::restart() {
    // Drops only this reference; a holder of the old shared_ptr keeps that engine alive. A load
    // already running may still publish an engine for the old setting, which the queued load then
    // replaces.
    state_.engine.exchange(nullptr);
    request_load();
}

void EngineLoader::wait_idle() {
    std::unique_lock lock(mutex_);
    // running_ stays true between a load and its queued successor, so this one flag covers both.
    idle_.wait(lock, [&] { return !running_; });
}

void EngineLoader::run_loads() {
    for (;;) {
        // Runs without mutex_, so request_load does not block for the length of a load.
        load();
        std::lock_guard lock(mutex_);
        // Tested under the same lock that clears running_. With a gap between the two, a request
        // could set again_ when no worker is left to see it.
        if (!again_) {
            state_.loading = false;
            running_ = false;
            idle_.notify_all();
            return;
        }
        again_ = false;
    }
}

Result<fs::path> EngineLoader::find_or_download(const std::optional<fs::path> & models) {
    {
        std::lock_guard lock(engine_load_lock());
        // Searched with the lock held: a loader that waited while another one downloaded finds the
        // new file and does not fetch it again.
        if (!find_model(models)) {
            if (!models) return Error{"no per-user folder (XDG_DATA_HOME or HOME) to place the model"};
            log_line(std::format("[download] fetching {} into {}", download_.address(), display_path(*models)));
            auto fetched = download_.fetch(*models);
            // Comes before the error check so that a failed fetch also ends the progress display.
            download_.finished();
            if (!fetched) return Error{fetched.error()};
        }
    }
    // Searches again instead of using the fetched path, so a file already there and a new one are
    // chosen by the same folder order.
    return find_model(models);
}

void EngineLoader::load() {
    state_.loading = true;
    state_.load_error.set(std::nullopt);
    hooks_.error_cleared();
    // Asked anew for each load, so a queued load can pick up a changed setting. A missing key
    // becomes null, which parse_device reads as Auto.
    const DeviceChoice choice = [&] {
        const AppConfig config = hooks_.config();
        return parse_device(config.contains("device") ? config["device"] : Json());
    }();
    const auto start = std::chrono::steady_clock::now();
    const std::optional<fs::path> models = hooks_.models_folder();

    auto path = find_or_download(models);
    if (!path) return fail(path.error(), models);

    auto model = sornak_bind::Model::load(*path, {.backend = backend_for(choice)});
    std::string suffix;
    // Only Auto falls back; an explicit GPU request fails with its own error. If the CPU attempt
    // fails too, the error reported below is that second one.
    if (!model && choice == DeviceChoice::Auto) {
        log_line(std::format("[engine] auto load failed ({}); retrying on cpu", model.error().display()));
        model = sornak_bind::Model::load(*path, {.backend = sornak_bind::Backend::Cpu});
        suffix = " (gpu unavailable)";
    }
    if (!model) return fail(std::format("could not load {}: {}", display_path(*path), model.error().display()), models);

    auto capabilities = model->capabilities();
    // Unreadable capabilities do not stop the load; the engine just gets an empty language list.
    std::vector<std::string> languages = capabilities ? std::move(capabilities->languages) : std::vector<std::string>{};
    const std::string device = model->backend_name() + suffix;

    auto session =
        sornak_bind::Session::create(*model, {.n_threads = hooks_.session_threads, .kv_type = 0, .n_ctx = 0});
    if (!session) return fail("session: " + session.error().display(), models);
    log_line("[engine] parakeet device: " + device);

    auto engine = std::make_shared<Engine>(std::move(languages), *path, device, std::move(session).value());
    // Includes a download, since the clock started before the file search, but not the warm-up.
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    log_line(std::format("[engine] loaded {} in {:.1f}s", display_path(*path), took.count()));

    // A working engine leaves no failure sentence behind.
    if (state_.engine.exchange(engine)) state_.load_error.set(std::nullopt);

    // The engine is already published, so a failed warm-up is logged and leaves it in place. The
    // loading flag stays set until this is over.
    const auto warm = warm_up(*engine);
    log_line(warm ? std::format("[engine] warmup {}ms", warm->count()) : "[engine] warmup failed: " + warm.error());
}

// Looks at the default model's file in the download folder, not at the path that failed to load.
// Removal needs a computed digest that differs from the published one; the next search then passes
// over this folder.
std::string EngineLoader::check_default_file(std::string failure, const std::optional<fs::path> & models) {
    if (!models) return failure;
    // The first id must keep its entry in model_file_name's table, as the optional is dereferenced
    // without a test.
    const fs::path file = *models / *model_file_name(kModelIds[0]);
    const std::string published = download_.published_sha256();
    std::error_code ec;
    if (published.empty() || !fs::is_regular_file(file, ec)) return failure;
    const auto digest = download_.file_sha256(file);
    // A file that could not be read to the end may be intact: it stays.
    if (!digest) {
        log_line(std::format("[engine] could not check {} ({}); keeping it", display_path(file), digest.error()));
        return failure;
    }
    // The file is intact, so the cause lies elsewhere and the raw text stands.
    if (*digest == published) return failure;
    fs::remove(file, ec);
    // load_failure_sentence looks for "damaged and has been removed"; the first failure is kept in
    // brackets for the log.
    return std::format("the speech model file was damaged and has been removed; Retry downloads it again ({})",
                       failure);
}

void EngineLoader::fail(std::string failure, const std::optional<fs::path> & models) {
    // Hashing is kept for a model that was found but did not open; download and session errors
    // skip it.
    if (failure.starts_with("could not load")) failure = check_default_file(std::move(failure), models);
    log_line("[engine] " + failure);
    const std::string sentence = load_failure_sentence(failure);
    state_.load_error.set(sentence);
    hooks_.show_error(sentence);
}

}  // namespace quorvel
