/*
 * Carries one finished hold from recorded audio to injected text. dictation_worker runs straight
 * through: it waits for the audio, drops a hold that is too short, converts and trims the samples,
 * runs the engine, cleans the text, records it and injects it. Each way out sends "hold-ended" and
 * starts the bar's idle timer, failures before the injection through report_failure. The
 * configuration is read once at the start, so a change made meanwhile does not reach this run.
 */
#include "hold/dictation_worker.h"

#include <algorithm>
#include <format>
#include <span>
#include <vector>

#include "audio/resample.h"
#include "audio/trim_silence.h"
#include "config/config_set.h"
#include "history/record_dictation.h"
#include "hold/hold_events.h"
#include "text/clean_text.h"
#include "util/log.h"

namespace quorvel {

uint32_t target_sample_rate(const AppConfig & config) {
    // A hand-edited file can hold what the settings page refuses.
    constexpr auto kLowest = static_cast<int64_t>(kMinSampleRate);
    constexpr auto kHighest = static_cast<int64_t>(kMaxSampleRate);
    const auto it = config.find("samplerate");
    if (it == config.end() || !it->is_number_integer()) return kDefaultSampleRate;
    // Compared as unsigned first, so that a value too large for int64_t never reaches the signed
    // read below.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(kHighest)) return kDefaultSampleRate;
    const auto rate = it->get<int64_t>();
    return rate >= kLowest && rate <= kHighest ? static_cast<uint32_t>(rate) : kDefaultSampleRate;
}

RunArgs dictation_run_args(const AppConfig & config) {
    RunArgs args{.language = "en"};
    if (const auto it = config.find("language"); it != config.end() && it->is_string())
        args.language = it->get<std::string>();
    if (const auto it = config.find("vocabulary"); it != config.end() && it->is_array()) {
        for (const auto & term : *it) {
            if (!term.is_string()) continue;
            // Looks at the text so far, not the position, so a skipped item leaves no stray
            // separator: ["alpha", 7, "beta"] gives "alpha, beta".
            if (!args.vocabulary.empty()) args.vocabulary += ", ";
            args.vocabulary += term.get<std::string>();
        }
    }
    return args;
}

std::string engine_missing_message(const EngineState & engine, const DownloadProgress & download) {
    // The outer optional comes from the guard, the inner one is the load error itself; a recorded
    // error wins over a running download.
    if (const auto error = engine.load_error.get(); error && *error) return **error;
    // A total of 0 counts as 1 to avoid dividing by zero; 50 done of 200 shows 25%.
    if (const auto progress = download.snapshot(); progress.active)
        return std::format("speech model downloading ({}%)",
                           progress.done * 100 / std::max<uint64_t>(progress.total, 1));
    return "model still loading";
}

void report_failure(DictationApp & app, uint64_t held_ms, const std::string & message) {
    log_line("[hotkey] " + message);
    // The generation ties the timer to this phase, so a newer phase, such as that of the next
    // hold, is not cleared by it.
    const uint64_t generation = app.bar.set_bar_phase(BarPhase::Error, message);
    app.bar.spawn_bar_idle_timer(kResultShownFor, generation);
    emit_hold_ended(app.shell, held_ms, false, nullptr, nullptr);
}

void dictation_worker(DictationApp & app, CaptureReply reply, uint64_t held_ms, InjectMethod method) {
    const AppConfig config = app.config();
    // The worker starts at key-up; the split shows where the wait for the text goes.
    const auto key_up = app.clock.now();
    auto captured = await_capture(reply);
    if (!captured) return report_failure(app, held_ms, "mic error: " + captured.error());
    CapturedAudio audio = std::move(captured).value();
    // Taken before the samples are moved away below; 8000 samples at a rate of 16000 are 0.5
    // seconds, and a rate of 0 counts as 1.
    const double seconds = static_cast<double>(audio.samples.size()) / std::max<uint32_t>(audio.rate, 1);

    // Either limit is enough: a key held for 500 ms that delivered only 0.2 seconds of audio ends
    // here too.
    if (held_ms < kShortestHoldMs || seconds < kShortestRecordingSecs) {
        // The bar still shows "recording"; it goes back to idle unless a newer phase came.
        app.bar.spawn_bar_idle_timer(std::chrono::nanoseconds(0), app.bar.bar_generation());
        emit_hold_ended(app.shell, held_ms, true, nullptr, nullptr);
        return;
    }

    app.bar.set_bar_phase(BarPhase::Transcribing);
    // The run keeps this reference, whatever happens to the slot meanwhile.
    const std::shared_ptr<Engine> engine = current_engine(app.engine);
    if (!engine) return report_failure(app, held_ms, engine_missing_message(app.engine, app.download));

    const auto started = app.clock.now();
    const uint64_t stop_ms = whole_ms_since(app.clock, key_up);
    const uint32_t rate = target_sample_rate(config);
    std::vector<float> samples = !audio.samples.empty() && audio.rate != rate
                                     ? resample(audio.samples, audio.rate, rate)
                                     : std::move(audio.samples);
    // The span owns nothing, so `samples` must stay alive and unchanged until the engine has run.
    const std::span<const float> speech = trim_silence(samples, rate);
    const uint64_t prepared_ms = whole_ms_since(app.clock, started);
    const auto raw = run_engine(*engine, speech.data(), speech.size(), dictation_run_args(config));
    if (!raw) return report_failure(app, held_ms, raw.error());
    // Counted from `started` like prepared_ms and ms, so the split logged below subtracts
    // neighbours: 40, 900 and 905 become 40 ms of preparation, 860 ms of engine and 5 ms of
    // clean-up.
    const uint64_t engine_ms = whole_ms_since(app.clock, started);
    const std::string text = raw->empty() ? std::string() : clean_text(*raw, config);
    const uint64_t ms = whole_ms_since(app.clock, started);
    log_line(std::format("[hotkey] {:.1f}s of audio -> {} chars in {}ms", seconds, text.size(), ms));
    // Also reached when clean-up leaves nothing of the engine's text; nothing is recorded or
    // injected then.
    if (text.empty()) return report_failure(app, held_ms, "nothing heard");

    const auto record_started = app.clock.now();
    // Runs ahead of the injection, so whether the dictation is recorded does not depend on how the
    // injection goes.
    record_dictation(app.shell, config, text, ms, seconds);
    const uint64_t history_ms = whole_ms_since(app.clock, record_started);

    const auto inject_started = app.clock.now();
    const InjectReport report = app.injector.inject(method, text);
    log_line(std::format(
        "[hotkey] split: stop {}ms, resample/trim {}ms, engine {}ms, clean-up {}ms, history {}ms, injection {}ms",
        stop_ms, prepared_ms, engine_ms - prepared_ms, ms - engine_ms, history_ms,
        whole_ms_since(app.clock, inject_started)));
    const uint64_t generation =
        report.ok ? app.bar.set_bar_phase(BarPhase::Done, text) : app.bar.set_bar_phase(BarPhase::Error, report.error);
    app.bar.spawn_bar_idle_timer(kResultShownFor, generation);
    emit_hold_ended(app.shell, held_ms, false, &report, &text);
}

}  // namespace quorvel
