/*
 * Builds JSON replies from the engine, download and input state and from fixed lists, and parses a
 * frame colour. Nothing here keeps state of its own: engine_status and settings_state read the
 * shared objects at each call, so replies may differ while a load or download runs. engine_status
 * gets the model's display name from model_label.
 */
#include "commands/status_commands.h"

#include <string_view>

#include "config/config_file.h"
#include "util/text_file.h"
#include "util/unicode.h"

namespace quorvel {

std::string model_label(const std::filesystem::path & model_file) {
    const std::string name = model_file.filename().string();
    // A path that is empty or ends in a slash has no file name. Invalid UTF-8 is turned away
    // because the label goes into a JSON reply, and the library throws when it dumps such a
    // string.
    if (name.empty() || !is_valid_utf8(name)) return "unknown";
    if (name == "parakeet-tdt-0.6b-v3-Q8_0.gguf") return "Parakeet v3, large size (740 MB)";
    if (name == "parakeet-tdt-0.6b-v3-Q4_K_M.gguf") return "Parakeet v3, standard size (485 MB)";
    // For example, "ggml-small.bin" becomes "Whisper (ggml-small.bin)".
    if (name.starts_with("ggml-")) return "Whisper (" + name + ")";
    return name;
}

Json engine_status(const EngineState & engine, const DownloadProgress & download,
                   const std::optional<std::filesystem::path> & models_folder) {
    Json status = Json::object();
    status["hasEngine"] = engine_loaded(engine);
    // There are two layers to test: the outer one is empty when the lock is broken, the inner one
    // when no load error is recorded.
    if (const auto error = engine.load_error.get(); error && *error) {
        status["error"] = **error;
        if (models_folder) status["modelsFolder"] = display_path(*models_folder);
    }
    // Each read takes the lock anew: a load that ends in between may show in one field only.
    if (const auto loaded = engine.engine.get(); loaded && *loaded) status["device"] = (*loaded)->device;
    if (const auto loaded = engine.engine.get(); loaded && *loaded) {
        status["model"] = model_label((*loaded)->model_path);
    }
    status["gpuCompiled"] = true;
    if (const auto progress = download.snapshot(); progress.active) {
        status["download"] = Json::array({progress.done, progress.total});
    }
    return status;
}

Result<Json> settings_state(const EngineState & engine, const InputPaths & input) {
    const std::filesystem::path path = config_path();
    // The loaded entries are dropped; only a load failure matters here. A missing file loads as an
    // empty object and passes.
    if (auto file = load_config_file(path); !file) return Error{file.error()};
    Json state = Json::object();
    state["modelChoices"] = Json::array({"parakeet"});
    state["micName"] = "Default input";
    state["hasEngine"] = engine_loaded(engine);
    state["configPath"] = display_path(path);
    Json paths = Json::object();
    paths["wayland"] = input.wayland;
    paths["hotkey"] = input.hotkey;
    paths["typing"] = input.typing;
    state["input"] = std::move(paths);
    return state;
}

Json enhance_modes() {
    struct Mode {
        const char * id;
        const char * label;
        const char * blurb;
    };
    static constexpr Mode kModes[] = {
        {"off", "Off", "Leave the words as dictated. Nothing is rewritten."},
        {"clean", "Clean up", "Light cleanup of punctuation, fillers, and false starts."},
        {"email", "Email", "Shape the dictation into a professional email body."},
        {"prompt", "AI prompt", "Turn the dictation into an instruction for a coding agent."},
    };
    // An array keeps the order of the table, and "off" is also the default of enhance_mode.
    Json modes = Json::array();
    for (const Mode & mode : kModes) {
        Json entry = Json::object();
        entry["modeId"] = mode.id;
        entry["label"] = mode.label;
        entry["blurb"] = mode.blurb;
        modes.push_back(std::move(entry));
    }
    return modes;
}

Json app_labels() {
    Json labels = Json::object();
    labels["code.exe"] = "VS Code";
    labels["slack.exe"] = "Slack";
    labels["obsidian.exe"] = "Obsidian";
    return labels;
}

std::optional<std::array<uint8_t, 3>> parse_rgb(std::string_view text) {
    // Traced: " #1E90ff " is trimmed, loses its "#", and the pairs 1E, 90 and ff give 30, 144 and
    // 255.
    text = trim_white_space(text);
    if (!text.starts_with('#')) return std::nullopt;
    text.remove_prefix(1);
    if (text.size() != 6) return std::nullopt;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        // No hex digit has a negative value, so -1 marks a bad character without being mistaken
        // for '0'.
        return -1;
    };
    std::array<uint8_t, 3> rgb{};
    for (size_t i = 0; i < 3; ++i) {
        const int high = digit(text[2 * i]);
        const int low = digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // The largest pair, ff, gives 15 * 16 + 15 = 255, so the cast loses nothing.
        rgb[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return rgb;
}

}  // namespace quorvel
