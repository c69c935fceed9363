// Writes the seeds of the program's file fuzzers into the folder given, each kind in a folder of
// its own: config.json, history.jsonl and stats.json as the program itself writes them, and
// release manifests.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "config/defaults.h"
#include "config/json_pretty.h"
#include "history/history_file.h"
#include "history/stats.h"

namespace {

namespace fs = std::filesystem;

// Creates the parent folder first, since opening a stream does not. An existing file is replaced,
// so the program can be run again on the same folder.
void write_text(const fs::path & path, const std::string & text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Two shapes of configuration: the full set of defaults, and a sparse object with two changed
// settings and a key the program does not know, holding an array of mixed types.
void write_config_seeds(const fs::path & dir) {
    write_text(dir / "defaults.json", quorvel::write_json_pretty(quorvel::default_config(), 0));
    quorvel::AppConfig changed = quorvel::AppConfig::object();
    changed["history_max"] = 3;
    changed["hotkey"] = "ctrl+shift+space";
    changed["unknown_key"] = quorvel::AppConfig::array({1, "two", nullptr});
    write_text(dir / "changed.json", quorvel::write_json_pretty(changed, 0));
}

// A few dictations appended and counted the way the program does after each one.
void write_history_and_stats_seeds(const fs::path & history_dir, const fs::path & stats_dir, const fs::path & work) {
    fs::create_directories(work);
    const fs::path config = work / "config.json";
    // The history calls below are given no folder, so the configuration path in the environment
    // has to be in place before the first of them.
    setenv("TAMSIK_CONFIG", config.c_str(), 1);
    quorvel::AppConfig settings = quorvel::default_config();
    // Four texts against a limit of two, so the seeds come from a run that goes past history_max.
    settings["history_max"] = 2;
    // A fixed start instead of the current time keeps the timestamps the same from run to run.
    auto now = std::chrono::system_clock::from_time_t(1797400000);
    // The texts bring in surrounding blanks, letters outside ASCII, and quotes and a tab, which
    // JSON has to escape.
    for (const char * text : {"Hello world.", "  Zwei Wörter  ", "third, with \"quotes\" and a tab\t", "four"}) {
        const auto ts = quorvel::append_history(settings, text, 1500, now);
        if (!ts) throw std::runtime_error(ts.error());
        // Takes the timestamp that append_history returned, so the statistics count the dictation
        // under the same time as its history row.
        const auto totals = quorvel::update_stats(quorvel::history_path(), *ts, text, 1.5);
        if (!totals) throw std::runtime_error(totals.error());
        // Steps of 30 hours put each dictation on a later calendar day than the one before; the
        // last comes 90 hours after the first.
        now += std::chrono::hours(30);
    }
    fs::create_directories(history_dir);
    fs::create_directories(stats_dir);
    // Copying fails on an existing target unless told to overwrite, which a second run into the
    // same folder needs.
    fs::copy_file(quorvel::history_path(), history_dir / "history.jsonl", fs::copy_options::overwrite_existing);
    fs::copy_file(quorvel::stats_path(quorvel::history_path()), stats_dir / "stats.json",
                  fs::copy_options::overwrite_existing);
    // Must come after both copies, since the originals lie in this folder. Removing it also lets
    // the next run begin with an empty history.
    fs::remove_all(work);
}

// One manifest offers two packages under different platform keys; the other has a pre-release
// version, null notes and no packages at all.
void write_manifest_seeds(const fs::path & dir) {
    write_text(dir / "both.json",
               R"({"version": "0.4.0", "notes": "Faster.", "pub_date": "2026-01-01T00:00:00Z",)"
               R"( "platforms": {"linux-x86_64": {"url": "https://example.invalid/q.tar.gz", "signature": "c2ln"},)"
               R"( "linux-x86_64-tar.gz": {"url": "https://example.invalid/t.tar.gz", "signature": "dA=="}}})");
    write_text(dir / "bare.json", R"({"version": "1.0.0-rc.1", "notes": null, "platforms": {}})");
}

}  // namespace

int main(int argc, char ** argv) {
    // Exit status 2 means wrong usage, 1 a failure while writing, with its reason on stderr.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const fs::path dir = argv[1];
    try {
        write_config_seeds(dir / "config");
        // The third folder is scratch space next to the seed folders and is gone again when the
        // call succeeds.
        write_history_and_stats_seeds(dir / "history", dir / "stats", dir / "app-files");
        write_manifest_seeds(dir / "manifest");
    } catch (const std::exception & e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    return 0;
}
