/*
 * Applies a settings patch in a fixed order: swap the hot key, check each entry, load the file,
 * save it if something differs, then tell the windows and apply hold keys and engine changes.
 * Failures after the swap go through the local function fail, which asks for the former key back;
 * nothing after the save is undone. validate_setting compares a value's kind with the default,
 * while same_setting compares it with the file to avoid needless writes.
 */
#include "config/config_set.h"

#include <format>
#include <optional>

#include "config/config_file.h"
#include "config/json_pretty.h"
#include "fs/atomic_file.h"
#include "hotkey/hold_keys.h"
#include "util/unicode.h"

namespace quorvel {
namespace {

enum class Kind { kNull, kBoolean, kNumber, kString, kArray, kObject };

// Whole and fractional numbers share one kind, so 44100.5 is accepted where the default is the
// integer 16000.
Kind kind_of(const Json & v) {
    if (v.is_boolean()) return Kind::kBoolean;
    if (v.is_number()) return Kind::kNumber;
    if (v.is_string()) return Kind::kString;
    if (v.is_array()) return Kind::kArray;
    if (v.is_object()) return Kind::kObject;
    return Kind::kNull;
}

bool is_integer(const Json & v) { return v.is_number_integer(); }  // signed or unsigned

// Equal kinds and values, where an integer never equals a number written with a fraction (so
// 16000.0 in the file is replaced by 16000); objects are compared member by member by key.
bool same_setting(const Json & a, const Json & b) {
    // The reads below rely on equal kinds, since the library throws when a value is read as the
    // wrong type.
    if (kind_of(a) != kind_of(b)) return false;
    switch (kind_of(a)) {
        case Kind::kNull:
            return true;
        case Kind::kBoolean:
            return a.get<bool>() == b.get<bool>();
        case Kind::kNumber:
            if (is_integer(a) != is_integer(b)) return false;
            if (!is_integer(a)) return a.get<double>() == b.get<double>();
            // The library stores signed and unsigned integers apart, so the same 5 can come in
            // either form. The sign is tested before the cast because -1 would otherwise turn into
            // the largest uint64_t and could match it.
            if (a.is_number_unsigned() != b.is_number_unsigned()) {
                const Json & s = a.is_number_unsigned() ? b : a;
                const Json & u = a.is_number_unsigned() ? a : b;
                return s.get<int64_t>() >= 0 && static_cast<uint64_t>(s.get<int64_t>()) == u.get<uint64_t>();
            }
            return a.is_number_unsigned() ? a.get<uint64_t>() == b.get<uint64_t>()
                                          : a.get<int64_t>() == b.get<int64_t>();
        case Kind::kString:
            return a.get_ref<const std::string &>() == b.get_ref<const std::string &>();
        case Kind::kArray:
            if (a.size() != b.size()) return false;
            for (size_t i = 0; i < a.size(); ++i) {
                if (!same_setting(a[i], b[i])) return false;
            }
            return true;
        case Kind::kObject:
            // Keys are unique, so equal sizes and finding each key of `a` in `b` prove the key
            // sets equal, whatever their order.
            if (a.size() != b.size()) return false;
            for (const auto & [key, value] : a.items()) {
                const auto it = b.find(key);
                if (it == b.end() || !same_setting(value, *it)) return false;
            }
            return true;
    }
    return false;
}

// A member that is not a string is shown as an empty quoted name.
std::string quoted_member(const Json & v) {
    return quote_for_message(v.is_string() ? v.get_ref<const std::string &>() : std::string_view{});
}

// ["a", "b"]: the names quoted, for messages that list what is allowed.
template <class Names>
std::string quoted_list(const Names & names) {
    std::string list = "[";
    for (const std::string_view name : names) {
        // A length above 1 means a name already follows the bracket, so the first name gets no
        // comma.
        if (list.size() > 1) list += ", ";
        list += quote_for_message(name);
    }
    return list + "]";
}

Status check_one_of(const std::string & key, const Json & value, std::initializer_list<std::string_view> allowed) {
    // `value` must be a string, or get_ref throws; validate_setting has compared kinds before it
    // calls this.
    const auto & text = value.get_ref<const std::string &>();
    for (const auto name : allowed) {
        if (text == name) return {};
    }
    return Error{std::format("'{}' must be one of {}", key, quoted_list(allowed))};
}

}  // namespace

// The kind check comes before the rules for single keys because those read the value as an array,
// string or number without testing again. Settings without a rule of their own get the kind check
// alone, so the members of "vocabulary", for example, are not examined.
Status validate_setting(const AppConfig & defaults, const std::string & key, const Json & value) {
    const auto def = defaults.find(key);
    if (def == defaults.end()) return Error{std::format("unknown setting '{}'", key)};
    if (value.is_null() || kind_of(value) != kind_of(*def))
        return Error{std::format("'{}' must be the same type as its default ({})", key, def->dump())};
    if (key == "hold_keys") {
        // One unknown member refuses the whole list: ["fn", 3] fails at 3. An empty list passes.
        for (const auto & member : value) {
            bool known = false;
            for (const auto name : kHoldKeyNames)
                known = known || (member.is_string() && member.get_ref<const std::string &>() == name);
            if (!known)
                return Error{std::format("'hold_keys' must be from {}, not {}", quoted_list(kHoldKeyNames),
                                         quoted_member(member))};
        }
    } else if (key == "theme") {
        return check_one_of(key, value, {"tamsik", "linear-precision"});
    } else if (key == "scheme") {
        return check_one_of(key, value, {"system", "dark", "light"});
    } else if (key == "samplerate") {
        const double rate = value.get<double>();
        // The negated range also refuses NaN, which fails both comparisons; the two limits
        // themselves pass.
        if (!(rate >= kMinSampleRate && rate <= kMaxSampleRate))
            return Error{std::format("'samplerate' must be from {} to {}, not {}", kMinSampleRate, kMaxSampleRate,
                                     value.dump())};
    }
    return {};
}

Result<AppConfig> config_set(Shell & shell, const Json & patch) {
    if (!patch.is_object()) return Error{"'patch' must be a JSON object"};

    // The hot key is swapped first, so that a key another app holds stops the whole change;
    // every later failure swaps the key in use before back.
    std::optional<FunctionKey> restore;
    if (const auto it = patch.find("hotkey"); it != patch.end()) {
        const std::string text = it->is_string() ? it->get<std::string>() : std::string();
        const auto key = parse_hotkey(text);
        if (!key) return Error{std::format("hotkey must be one of F1 to F24, not {}", quote_for_message(text))};
        // The key in use must be read before the swap, because afterwards it could no longer be
        // learned for the way back.
        auto current = shell.current_hotkey();
        if (!current) return Error{current.error()};
        if (auto swapped = shell.reregister_hotkey(*key); !swapped) return Error{swapped.error()};
        // Set only once the swap has succeeded, so the returns above have nothing to undo.
        restore = *current;
    }
    const auto fail = [&](const std::string & text) -> Result<AppConfig> {
        // The result is dropped so that the caller sees the failure that stopped the change.
        if (restore) (void)shell.reregister_hotkey(*restore);
        return Error{text};
    };

    const AppConfig defaults = default_config();
    // The whole patch is checked before the first entry is stored, so one bad entry keeps the good
    // ones out too.
    for (const auto & [key, value] : patch.items()) {
        if (auto valid = validate_setting(defaults, key, value); !valid) return fail(valid.error());
    }

    const std::filesystem::path path = config_path();
    auto loaded = load_config_file(path);
    if (!loaded) return fail(loaded.error());
    AppConfig & file = *loaded;
    bool changed = false;
    for (const auto & [key, value] : patch.items()) {
        const auto it = file.find(key);
        // The comparison is with the file, not the defaults: "scheme": "dark" is written when the
        // file lacks it, although it is the default.
        if (it != file.end() && same_setting(*it, value)) continue;
        file[key] = value;
        changed = true;
    }
    if (changed) {
        // Saves the user's entries without the defaults, so untouched settings keep following
        // default_config.
        if (auto saved = save_file_atomic(path, write_json_pretty(file, 0)); !saved) return fail(saved.error());
    }

    // Reached with or without a save, so the event is sent even when the patch changed nothing.
    AppConfig merged = merge_config(file);
    (void)shell.emit_event("config-changed", merged);
    if (patch.contains("hold_keys")) shell.store_hold_keys(read_hold_keys(merged));
    // Presence in the patch is what counts: naming the same model again also restarts the load.
    if (patch.contains("device") || patch.contains("model")) shell.restart_engine_load();
    return merged;
}

}  // namespace quorvel
