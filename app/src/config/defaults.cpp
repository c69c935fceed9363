/*
 * Builds the default settings afresh at each call. The table also serves config_set as its schema:
 * a key not listed here is refused, and the kind of each value fixes the kind accepted. Insertion
 * order is the order of the merged settings.
 */
#include "config/defaults.h"

namespace quorvel {

AppConfig default_config() {
    AppConfig c = AppConfig::object();
    c["model"] = "small";
    c["hotkey"] = "f9";
    c["autotype"] = true;
    c["device"] = "auto";
    c["compute_type"] = "float16";
    c["language"] = "en";
    c["samplerate"] = 16000;
    c["vocabulary"] = AppConfig::array({"GitHub", "PyTorch"});
    c["replacements"] = AppConfig::object();
    c["replacements"]["git hub"] = "GitHub";
    c["replacements"]["py torch"] = "PyTorch";
    c["strip_fillers"] = true;
    c["filler_words"] = AppConfig::array({"um", "umm", "uh", "uhh", "erm"});
    c["sound_cues"] = true;
    c["toggle_mode"] = false;
    c["history_max"] = 200;
    // Empty, but it must be present for config_set to accept an object here.
    c["app_profiles"] = AppConfig::object();
    c["enhance_mode"] = "off";
    c["enhance_endpoint"] = "";
    c["enhance_model"] = "";
    c["hud"] = true;
    c["hud_idle_visible"] = true;
    c["hud_idle_hide_s"] = 8;
    c["theme"] = "tamsik";
    c["scheme"] = "dark";
    c["onboarded"] = false;
    c["hold_keys"] = AppConfig::array({"fn", "right_option"});
    return c;
}

}  // namespace quorvel
