// The dictation path on a model of the real size: model load, runs of 1-60 s of audio through the
// public API with their front-end / encoder / decoder split, single runs of long audio (15 and 30
// minutes) with their peak memory, the per-run scheduler set-up, the encoder's arithmetic rate
// beside ggml's own matrix-multiply rate on the same weights, and resident memory; one figure per
// line. --busy runs only the whole run on an idle and a busy machine, alternating.
//
// Usage: parakeet_bench [--model FILE] [--cache-dir DIR] [--seed N] [--threads LIST]
//                       [--seconds LIST] [--long LIST] [--backend auto|cpu|cpu-accel] [--no-runs]
//                       [--no-long] [--no-matmul] [--write-only] [--types q4_k_m|q8_0|f32]
//                       [--ab VAR] [--busy [N]] [--busy-session] [--busy-after MS] [--rounds N]
//                       [--int8-path NAME]
// Without --model, a synthetic file of the app's model geometry is written once into the cache
// folder (default ${XDG_CACHE_HOME:-~/.cache}/quorvel/bench) and reused; --types picks its storage
// (Q4_K_M by default, as the app's model). LISTs are comma-separated;
// the default thread list is "all,4,1" (all = every hardware thread, auto = the engine's own
// choice at each run). The model loads with the
// app's back-end request (auto) unless --backend says otherwise. --ab VAR compares the encoder
// with an environment switch the engine reads at each run off and on, the runs interleaved, and
// prints nothing else. --busy N starts N busy processes (every hardware thread by default) and
// prints, per length (5 and 10 s unless --seconds says otherwise) and thread count ("auto" unless
// --threads says otherwise), the whole run idle and busy and their ratio, medians of --rounds
// alternating pairs; --busy-session puts the busy processes in a session of their own (another
// scheduling group), --busy-after MS starts them MS into each busy run instead of before it.
// --int8-path runs the int8 products on a slower path the processor also runs ("AVX2",
// "AVX-VNNI", "AVX-512 VNNI", "AMX-INT8"), for measurement.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numbers>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include <ggml-backend.h>

#include "backend/backend_loader.h"
#include "backend/spin_throttle.h"
#include "backend/threads.h"
#include "core/cpu_features.h"
#include "kernels/int8_kernels.h"
#include "parakeet/bench_model.h"
#include "parakeet/busy_load.h"
#include "parakeet/encoder_work.h"
#include "parakeet/matmul_rate.h"
#include "parakeet/process_memory.h"
#include "parakeet/run_setup.h"
#include "sornak.h"

namespace {

using namespace sornak::bench;
using Clock = std::chrono::steady_clock;

// Targets on a CPU without GPU.
constexpr double kTargetRtf = 0.05;            // 10 s of audio, all threads
constexpr double kTargetRateShare = 0.60;      // encoder rate / ggml's mat-mul rate
constexpr double kTargetMemoryMargin = 400e6;  // bytes above the model file
constexpr int kTargetSeconds = 10;
constexpr double kMeasureBudget = 2.0;  // seconds of measured repeats per figure
constexpr int kMaxRepeats = 5;
constexpr int kRepeatedLoads = 3;
constexpr int kAbRounds = 7;              // interleaved pairs of an A/B comparison
constexpr double kTargetBusyRatio = 3.0;  // 5 s of audio, every hardware thread busy against idle
constexpr int kTargetBusySeconds = 5;
constexpr double kMiB = 1024.0 * 1024.0;

struct Options {
    std::string model, cache_dir = default_cache_dir();
    uint64_t seed = 1;
    std::vector<int> threads, seconds = {1, 4, 10, 20, 60};
    std::vector<int> long_seconds = {900, 1800};  // one run each, on the first thread count
    uint32_t backend = SORNAK_BACKEND_AUTO;       // the app's request
    bool runs = true, matmul = true, write_only = false;
    std::string ab_switch;  // non-empty: only the A/B comparison of this switch
    BenchTypes types = BenchTypes::kQ4KM;
    int busy = -1;              // busy processes of the idle/busy comparison; -1: not asked for
    bool busy_session = false;  // the busy processes in a session of their own
    int busy_after_ms = -1;     // the busy processes start this far into each busy run; -1: before it
    int rounds = 5;
    bool seconds_given = false, threads_given = false;
    std::optional<sornak::Int8Path> int8_path;  // the products' path when not the fastest
};

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Positive integers; where `threads` is set, "all" stands for the hardware thread count and
// "auto" for 0, the engine's own choice.
bool parse_list(const char * text, bool threads, std::vector<int> * out) {
    out->clear();
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (threads && item == "auto") {
            out->push_back(0);
            continue;
        }
        const int v = threads && item == "all" ? sornak::hardware_threads() : std::atoi(item.c_str());
        if (v < 1) return false;
        out->push_back(v);
    }
    return !out->empty();
}

std::string threads_name(int threads) { return threads < 1 ? "auto" : std::to_string(threads); }

int usage() {
    std::fprintf(stderr,
                 "usage: parakeet_bench [--model FILE] [--cache-dir DIR] [--seed N] [--threads LIST] "
                 "[--seconds LIST] [--long LIST] [--backend auto|cpu|cpu-accel] [--no-runs] [--no-long] "
                 "[--no-matmul] [--write-only] [--types q4_k_m|q8_0|f32] [--ab VAR] [--busy [N]] [--busy-session] "
                 "[--busy-after MS] [--rounds N] [--int8-path NAME]\n");
    return 2;
}

bool parse(int argc, char ** argv, Options * o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--model" && has_value) {
            o->model = argv[++i];
        } else if (a == "--cache-dir" && has_value) {
            o->cache_dir = argv[++i];
        } else if (a == "--seed" && has_value) {
            o->seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--threads" && has_value) {
            if (!parse_list(argv[++i], true, &o->threads)) return false;
            o->threads_given = true;
        } else if (a == "--seconds" && has_value) {
            if (!parse_list(argv[++i], false, &o->seconds)) return false;
            o->seconds_given = true;
        } else if (a == "--busy") {
            o->busy = sornak::hardware_threads();
            if (has_value && argv[i + 1][0] >= '0' && argv[i + 1][0] <= '9') o->busy = std::atoi(argv[++i]);
            if (o->busy < 1) return false;
        } else if (a == "--busy-session") {
            o->busy_session = true;
        } else if (a == "--busy-after" && has_value) {
            o->busy_after_ms = std::atoi(argv[++i]);
            if (o->busy_after_ms < 0) return false;
        } else if (a == "--rounds" && has_value) {
            o->rounds = std::atoi(argv[++i]);
            if (o->rounds < 1) return false;
        } else if (a == "--long" && has_value) {
            if (!parse_list(argv[++i], false, &o->long_seconds)) return false;
        } else if (a == "--no-long") {
            o->long_seconds.clear();
        } else if (a == "--backend" && has_value) {
            const std::string b = argv[++i];
            if (b == "auto") {
                o->backend = SORNAK_BACKEND_AUTO;
            } else if (b == "cpu") {
                o->backend = SORNAK_BACKEND_CPU;
            } else if (b == "cpu-accel") {
                o->backend = SORNAK_BACKEND_CPU_ACCEL;
            } else {
                return false;
            }
        } else if (a == "--no-runs") {
            o->runs = false;
        } else if (a == "--no-matmul") {
            o->matmul = false;
        } else if (a == "--write-only") {
            o->write_only = true;
        } else if (a == "--ab" && has_value) {
            o->ab_switch = argv[++i];
            if (o->ab_switch.rfind("SORNAK_", 0) != 0) return false;
        } else if (a == "--types" && has_value) {
            if (!parse_bench_types(argv[++i], &o->types)) return false;
        } else if (a == "--int8-path" && has_value) {
            const std::string name = argv[++i];
            for (sornak::Int8Path p : sornak::kInt8Paths)
                if (name == sornak::int8_path_name(p) && sornak::cpu_runs_int8_path(p)) o->int8_path = p;
            if (!o->int8_path) return false;
        } else {
            return false;
        }
    }
    if (o->busy > 0) {
        if (!o->seconds_given) o->seconds = {kTargetBusySeconds, 10};
        if (!o->threads_given) o->threads = {0};
    }
    if (o->threads.empty()) {
        const int all = sornak::hardware_threads();
        o->threads = {all};
        for (int n : {4, 1})
            if (n < all) o->threads.push_back(n);
    }
    return true;
}

// Voiced sound: a gliding pitch with harmonics, syllable-rate loudness, a little noise.
std::vector<float> speech_like(int seconds, int rate) {
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::vector<float> x(static_cast<size_t>(seconds) * static_cast<size_t>(rate));
    double phase = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        const double pitch = 140.0 + 30.0 * std::sin(2 * std::numbers::pi * 0.7 * t);
        phase += 2 * std::numbers::pi * pitch / rate;
        const double loud = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4.0 * t);
        const double voiced = std::sin(phase) + 0.5 * std::sin(2 * phase) + 0.25 * std::sin(3 * phase);
        x[i] = static_cast<float>(0.2 * loud * voiced) + noise(rng);
    }
    return x;
}

// The compute threads wait at each operation's end for the last of them; how long they spin
// before they sleep is the OpenMP runtime's, read once when the process starts, and shortened by
// the engine while the machine is busy.
void print_wait_policy() {
    sornak::load_backends();  // the runtime the throttle works on comes with the CPU back end
    const char * spin = std::getenv("GOMP_SPINCOUNT");
    const char * policy = std::getenv("OMP_WAIT_POLICY");
    std::printf("compute threads' wait: GOMP_SPINCOUNT %s, OMP_WAIT_POLICY %s; %s\n", spin ? spin : "unset",
                policy ? policy : "unset",
                sornak::spin_throttle_available() ? "short while the machine is busy (the spin throttle)"
                                                  : "the spin throttle off");
}

void print_load(const char * when) {
    std::printf("system load average %s the measurements: %.1f on %d hardware threads\n", when, load_average(),
                sornak::hardware_threads());
}

std::string memory_text(const ResidentMemory & m) {
    char b[160];
    std::snprintf(b, sizeof b, "%.0f MiB (now %.0f MiB: %.0f anonymous, %.0f mapped file)", m.peak, m.current,
                  m.anonymous, m.file);
    return b;
}

// Encoder times (ms) by thread count and audio seconds.
using EncoderTimes = std::map<std::pair<int, int>, double>;

struct RunFigures {
    bool ran = false;
    double file_mib = 0, peak_after_runs = 0;
    EncoderTimes encoder_ms;
    std::map<std::pair<int, int>, double> rtf;
};

struct RunOnce {
    double wall_ms = 0;
    long page_faults = 0;  // minor faults during the run: first touches of fresh memory
    sornak_timings timings{};
    int tokens = 0;
    bool throttled = false;  // the spin throttle held at the run's end: the run saw a busy machine
    sornak_status status = SORNAK_STATUS_OK;
};

RunOnce run_once(sornak_session * session, const std::vector<float> & audio) {
    RunOnce r;
    sornak_timings_init(&r.timings);
    const long faults = minor_page_faults();
    const auto t0 = Clock::now();
    r.status = sornak_run(session, audio.data(), static_cast<int>(audio.size()), nullptr);
    r.wall_ms = ms_since(t0);
    r.page_faults = minor_page_faults() - faults;
    if (r.status == SORNAK_STATUS_OK) sornak_get_timings(session, &r.timings);
    r.tokens = sornak_n_tokens(session);
    r.throttled = sornak::spin_throttled();
    return r;
}

sornak_model * load_model(const std::string & path, uint32_t request, double * ms, sornak_status * status) {
    sornak_model_load_params params;
    sornak_model_load_params_init(&params);
    params.backend_request = request;
    sornak_model * model = nullptr;
    const auto t0 = Clock::now();
    *status = sornak_model_load_file(path.c_str(), &params, &model);
    *ms = ms_since(t0);
    return model;
}

// The model, or null after saying why it did not load.
sornak_model * load_or_report(const std::string & path, uint32_t request) {
    double ms = 0;
    sornak_status st = SORNAK_STATUS_OK;
    sornak_model * model = load_model(path, request, &ms, &st);
    if (!model) std::printf("load: failed, status %d (%s)\n", st, sornak_status_string(st));
    return model;
}

// One run per long length, the lengths in rising order so that each peak is that length's own.
void long_runs(const Options & o, const EncoderGeometry & geo, sornak_session * session) {
    std::vector<int> lengths = o.long_seconds;
    std::sort(lengths.begin(), lengths.end());
    for (int seconds : lengths) {
        const RunOnce r = run_once(session, speech_like(seconds, geo.sample_rate));
        if (r.status != SORNAK_STATUS_OK) {
            std::printf("long run %d s: failed, status %d (%s)\n", seconds, r.status, sornak_status_string(r.status));
            continue;
        }
        std::printf(
            "long run %d s: %.1f ms, real-time factor %.4f (front end %.1f, encoder %.1f, decoder %.1f ms; "
            "%d tokens); peak resident memory %s\n",
            seconds, r.wall_ms, r.wall_ms / (1000.0 * seconds), r.timings.frontend_ms, r.timings.encode_ms,
            r.timings.decode_ms, r.tokens, memory_text(resident_memory()).c_str());
    }
}

void run_section(const Options & o, const std::string & path, const EncoderGeometry & geo, RunFigures * fig) {
    std::printf("resident memory before load: %s\n", memory_text(resident_memory()).c_str());
    if (!evict_from_page_cache(path)) std::printf("note: could not drop %s from the page cache\n", path.c_str());

    double ms = 0;
    sornak_status st = SORNAK_STATUS_OK;
    sornak_model * model = load_model(path, o.backend, &ms, &st);
    if (!model) {
        std::printf("load: failed, status %d (%s); no run figures\n", st, sornak_status_string(st));
        return;
    }
    std::printf("load, first (file not in the page cache), mapped: %.1f ms\n", ms);
    std::printf("peak resident memory after load: %s\n", memory_text(resident_memory()).c_str());
    std::vector<double> loads;
    for (int i = 0; i < kRepeatedLoads; ++i) {
        sornak_model_free(model);
        model = load_model(path, o.backend, &ms, &st);
        if (!model) {
            std::printf("load: repeated load failed, status %d (%s)\n", st, sornak_status_string(st));
            return;
        }
        loads.push_back(ms);
    }
    std::printf("load, repeated, mapped: %.1f ms (median of %d)\n", median(loads), kRepeatedLoads);
    std::printf("back end: %s\n", sornak_model_backend(model));
    print_run_setup(model, kTargetSeconds);

    bool first = true;
    for (int threads : o.threads) {
        sornak_session_params sp;
        sornak_session_params_init(&sp);
        sp.n_threads = threads;
        sornak_session * session = nullptr;
        st = sornak_session_init(model, &sp, &session);
        if (st != SORNAK_STATUS_OK) {
            std::printf("session, %d threads: failed, status %d (%s)\n", threads, st, sornak_status_string(st));
            continue;
        }
        for (int seconds : o.seconds) {
            const std::vector<float> audio = speech_like(seconds, geo.sample_rate);
            const RunOnce warm = run_once(session, audio);
            if (warm.status != SORNAK_STATUS_OK) {
                std::printf("run %d s, %d threads: failed, status %d (%s)\n", seconds, threads, warm.status,
                            sornak_status_string(warm.status));
                continue;
            }
            if (first) {
                std::printf("first run after load (%d s, %d threads): %.1f ms\n", seconds, threads, warm.wall_ms);
                first = false;
            }
            std::vector<RunOnce> runs;
            double spent = 0;
            while (runs.empty() || (spent < kMeasureBudget * 1000 && static_cast<int>(runs.size()) < kMaxRepeats)) {
                runs.push_back(run_once(session, audio));
                spent += runs.back().wall_ms;
            }
            std::sort(runs.begin(), runs.end(),
                      [](const RunOnce & a, const RunOnce & b) { return a.wall_ms < b.wall_ms; });
            const RunOnce & m = runs[runs.size() / 2];
            const double rtf = m.wall_ms / (1000.0 * seconds);
            std::printf(
                "run %d s, %d threads: %.1f ms, real-time factor %.4f (front end %.1f, encoder %.1f, decoder %.1f, "
                "other %.1f ms; %d tokens, %ld page faults; median of %zu, %zu with the spin throttled)\n",
                seconds, threads, m.wall_ms, rtf, m.timings.frontend_ms, m.timings.encode_ms, m.timings.decode_ms,
                m.wall_ms - m.timings.frontend_ms - m.timings.encode_ms - m.timings.decode_ms, m.tokens, m.page_faults,
                runs.size(), static_cast<size_t>(std::count_if(runs.begin(), runs.end(), [](const RunOnce & r) {
                    return r.throttled;
                })));
            fig->encoder_ms[{threads, seconds}] = m.timings.encode_ms;
            fig->rtf[{threads, seconds}] = rtf;
            fig->ran = true;
            // Each length's own peak, while the lengths grow for the first time.
            if (threads == o.threads.front())
                std::printf("peak resident memory after the %d s runs: %s\n", seconds,
                            memory_text(resident_memory()).c_str());
        }
        if (threads == o.threads.front()) {
            // The dictation target counts the short runs only.
            fig->peak_after_runs = resident_memory().peak;
            long_runs(o, geo, session);
        }
        sornak_session_free(session);
    }
    const ResidentMemory after = resident_memory();
    if (o.long_seconds.empty()) fig->peak_after_runs = after.peak;
    std::printf("peak resident memory after the runs: %s\n", memory_text(after).c_str());
    sornak_model_free(model);
}

// The encoder with the switch unset (A) and set to 1 (B), alternating on one session so that a
// busy machine disturbs both alike; medians of kAbRounds pairs after one warm pair.
void ab_section(const Options & o, const std::string & path, const EncoderGeometry & geo) {
    sornak_model * model = load_or_report(path, o.backend);
    if (!model) return;
    const char * var = o.ab_switch.c_str();
    for (int threads : o.threads) {
        sornak_session_params sp;
        sornak_session_params_init(&sp);
        sp.n_threads = threads;
        sornak_session * session = nullptr;
        if (sornak_session_init(model, &sp, &session) != SORNAK_STATUS_OK) continue;
        for (int seconds : o.seconds) {
            const std::vector<float> audio = speech_like(seconds, geo.sample_rate);
            std::vector<double> a, b, whole_a, whole_b, decoder_a, decoder_b;
            int tokens_a = 0, tokens_b = 0;
            bool failed = false;
            for (int round = 0; round <= kAbRounds && !failed; ++round) {
                unsetenv(var);
                const RunOnce ra = run_once(session, audio);
                setenv(var, "1", 1);
                const RunOnce rb = run_once(session, audio);
                unsetenv(var);
                failed = ra.status != SORNAK_STATUS_OK || rb.status != SORNAK_STATUS_OK;
                if (round == 0) continue;
                a.push_back(ra.timings.encode_ms);
                b.push_back(rb.timings.encode_ms);
                whole_a.push_back(ra.wall_ms);
                whole_b.push_back(rb.wall_ms);
                decoder_a.push_back(ra.timings.decode_ms);
                decoder_b.push_back(rb.timings.decode_ms);
                tokens_a = ra.tokens;
                tokens_b = rb.tokens;
            }
            if (failed) {
                std::printf("A/B %d s, %s threads: a run failed\n", seconds, threads_name(threads).c_str());
                continue;
            }
            std::printf(
                "A/B %d s, %s threads: encoder %.1f ms, with %s=1 %.1f ms, ratio %.3f; decoder %.1f / %.1f ms; whole "
                "run %.1f / %.1f ms, ratio %.3f (%d / %d tokens; median of %d pairs; load average %.1f)\n",
                seconds, threads_name(threads).c_str(), median(a), var, median(b), median(b) / median(a),
                median(decoder_a), median(decoder_b), median(whole_a), median(whole_b),
                median(whole_b) / median(whole_a), tokens_a, tokens_b, kAbRounds, load_average());
            std::fflush(stdout);
        }
        sornak_session_free(session);
    }
    sornak_model_free(model);
}

// The whole run on an idle machine and with `o.busy` busy processes, alternating idle and busy
// runs so that drifts of a shared machine fall on both alike.
void busy_section(const Options & o, const std::string & path, const EncoderGeometry & geo) {
    BusyLoad load(o.busy, o.busy_session);  // before the engine's threads exist: the processes are forks
    std::printf("busy processes: %d at normal priority, in %s, running only during the busy runs%s\n", load.size(),
                o.busy_session ? "a session of their own" : "the benchmark's session",
                o.busy_after_ms >= 0 ? (", from " + std::to_string(o.busy_after_ms) + " ms into each").c_str() : "");
    sornak_model * model = load_or_report(path, o.backend);
    if (!model) return;
    for (int threads : o.threads) {
        sornak_session_params sp;
        sornak_session_params_init(&sp);
        sp.n_threads = threads;
        sornak_session * session = nullptr;
        if (sornak_session_init(model, &sp, &session) != SORNAK_STATUS_OK) {
            std::printf("session, %s threads: failed\n", threads_name(threads).c_str());
            continue;
        }
        for (int seconds : o.seconds) {
            const std::vector<float> audio = speech_like(seconds, geo.sample_rate);
            if (run_once(session, audio).status != SORNAK_STATUS_OK) {
                std::printf("busy %d s, %s threads: the warm-up run failed\n", seconds, threads_name(threads).c_str());
                continue;
            }
            struct Side {
                std::vector<double> wall, encoder, decoder, load;
                std::vector<int> chosen;
            } idle, busy;
            bool failed = false;
            const auto measure = [&](Side & side) {
                // What the engine's own choice comes to at this moment (the run reads the same).
                side.chosen.push_back(threads >= 1 ? threads : sornak::default_thread_count());
                side.load.push_back(load_average());
                const RunOnce r = run_once(session, audio);
                failed = failed || r.status != SORNAK_STATUS_OK;
                side.wall.push_back(r.wall_ms);
                side.encoder.push_back(r.timings.encode_ms);
                side.decoder.push_back(r.timings.decode_ms);
            };
            for (int round = 0; round < o.rounds && !failed; ++round) {
                load.idle();
                measure(idle);
                if (o.busy_after_ms < 0) {
                    load.busy();
                    measure(busy);
                } else {
                    std::thread arrive([&load, &o] {
                        std::this_thread::sleep_for(std::chrono::milliseconds(o.busy_after_ms));
                        load.busy(false);
                    });
                    measure(busy);
                    arrive.join();
                }
                load.idle();
            }
            if (failed) {
                std::printf("busy %d s, %s threads: a run failed\n", seconds, threads_name(threads).c_str());
                continue;
            }
            const auto chosen = [](const Side & side) {
                std::vector<double> v(side.chosen.begin(), side.chosen.end());
                return median(v);
            };
            const double ratio = median(busy.wall) / median(idle.wall);
            std::printf(
                "busy %d s, %s threads: idle %.1f ms (encoder %.1f, decoder %.1f; %.0f threads), busy %.1f ms "
                "(encoder %.1f, decoder %.1f; %.0f threads), busy / idle %.2f; medians of %d alternating pairs, "
                "load average %.1f to %.1f\n",
                seconds, threads_name(threads).c_str(), median(idle.wall), median(idle.encoder), median(idle.decoder),
                chosen(idle), median(busy.wall), median(busy.encoder), median(busy.decoder), chosen(busy), ratio,
                o.rounds, *std::min_element(idle.load.begin(), idle.load.end()),
                *std::max_element(busy.load.begin(), busy.load.end()));
            if (seconds == kTargetBusySeconds && threads < 1 && o.busy >= sornak::hardware_threads() &&
                o.busy_after_ms < 0)
                std::printf("target: %d s busy at most %.0fx idle: %.2f, %s\n", seconds, kTargetBusyRatio, ratio,
                            ratio <= kTargetBusyRatio ? "met" : "MISSED");
            std::fflush(stdout);
        }
        sornak_session_free(session);
    }
    sornak_model_free(model);
}

ggml_backend_t cpu_backend() {
    sornak::load_backends();
    ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    return dev ? ggml_backend_dev_init(dev, nullptr) : nullptr;
}

const char * layout_name(EncoderMatmuls::Layout l) {
    return l == EncoderMatmuls::Layout::kPlain ? "as stored" : "repacked";
}

// Rates (operations per second of the median pass) by thread count and audio seconds.
using Rates = std::map<std::pair<int, int>, double>;

double measure_pass(EncoderMatmuls & mm, int64_t frames, int64_t positions, int threads) {
    if (mm.pass_seconds(frames, positions, threads) < 0) return -1;  // warm-up
    std::vector<double> times;
    double spent = 0;
    while (times.empty() || (spent < kMeasureBudget && static_cast<int>(times.size()) < kMaxRepeats)) {
        const double s = mm.pass_seconds(frames, positions, threads);
        if (s < 0) return -1;
        times.push_back(s);
        spent += s;
    }
    return median(times);
}

using RatesByLayout = std::map<EncoderMatmuls::Layout, Rates>;

RatesByLayout matmul_section(const Options & o, const std::string & path, const EncoderGeometry & geo) {
    RatesByLayout rates;
    ggml_backend_t cpu = cpu_backend();
    if (!cpu) {
        std::printf("ggml mat-mul: no CPU back end\n");
        return rates;
    }
    for (const auto layout : {EncoderMatmuls::Layout::kPlain, EncoderMatmuls::Layout::kRepacked}) {
        std::string error;
        std::unique_ptr<EncoderMatmuls> mm = EncoderMatmuls::load(path, cpu, layout, &error);
        if (!mm) {
            std::printf("ggml mat-mul, %s: not measured (%s)\n", layout_name(layout), error.c_str());
            continue;
        }
        if (layout == EncoderMatmuls::Layout::kRepacked)
            std::printf("ggml mat-mul, repacked: %d of %d matrices repacked\n", mm->repacked(), mm->matrices());
        for (int threads : o.threads) {
            for (int seconds : o.seconds) {
                const int64_t frames = geo.encoder_frames(static_cast<int64_t>(seconds) * geo.sample_rate);
                const int64_t positions = geo.position_rows(frames);
                const double s = measure_pass(*mm, frames, positions, threads);
                if (s <= 0) {
                    std::printf("ggml mat-mul %d s, %d threads, %s: failed\n", seconds, threads, layout_name(layout));
                    continue;
                }
                const double ops = mm->operations(frames, positions);
                rates[layout][{threads, seconds}] = ops / s;
                std::printf("ggml mat-mul %d s (%lld frames), %d threads, %s: %.1f GFLOP in %.1f ms = %.1f GFLOP/s\n",
                            seconds, static_cast<long long>(frames), threads, layout_name(layout), ops * 1e-9, s * 1e3,
                            ops / s * 1e-9);
            }
        }
    }
    ggml_backend_free(cpu);
    return rates;
}

// The encoder's achieved rate beside ggml's on the same frame count and threads.
void encoder_rates(const EncoderGeometry & geo, const RunFigures & runs, const RatesByLayout & rates) {
    for (const auto & [key, enc_ms] : runs.encoder_ms) {
        const auto [threads, seconds] = key;
        const int64_t n = static_cast<int64_t>(seconds) * geo.sample_rate;
        const EncoderWork w = encoder_work(geo, n);
        const double rate = w.total() / (enc_ms * 1e-3);
        std::string line;
        char b[200];
        std::snprintf(b, sizeof b,
                      "encoder %d s, %d threads: %.1f GFLOP (matrices %.1f, attention %.1f, convolutions %.1f) in "
                      "%.1f ms = %.1f GFLOP/s",
                      seconds, threads, w.total() * 1e-9, w.matrices * 1e-9, w.attention * 1e-9, w.convolution * 1e-9,
                      enc_ms, rate * 1e-9);
        line = b;
        for (const auto & [layout, r] : rates) {
            const auto it = r.find(key);
            if (it == r.end()) continue;
            std::snprintf(b, sizeof b, "; ggml %s %.1f GFLOP/s, ratio %.2f", layout_name(layout), it->second * 1e-9,
                          rate / it->second);
            line += b;
        }
        std::printf("%s\n", line.c_str());
    }
}

// The targets whose figures were measured.
void targets(const EncoderGeometry & geo, const RunFigures & runs, const RatesByLayout & rates) {
    const int all = sornak::hardware_threads();
    const auto rtf = runs.rtf.find({all, kTargetSeconds});
    if (rtf != runs.rtf.end())
        std::printf("target: real-time factor <= %.2f at %d s, %d threads: %.4f, %s\n", kTargetRtf, kTargetSeconds, all,
                    rtf->second, rtf->second <= kTargetRtf ? "met" : "MISSED");
    const auto enc = runs.encoder_ms.find({all, kTargetSeconds});
    const auto layout = rates.find(EncoderMatmuls::Layout::kPlain);
    const auto plain = layout == rates.end() ? Rates::const_iterator{} : layout->second.find({all, kTargetSeconds});
    if (enc != runs.encoder_ms.end() && layout != rates.end() && plain != layout->second.end()) {
        const double rate =
            encoder_work(geo, static_cast<int64_t>(kTargetSeconds) * geo.sample_rate).total() / (enc->second * 1e-3);
        const double share = rate / plain->second;
        std::printf("target: encoder rate >= %.0f%% of ggml's mat-mul rate at %d s, %d threads: %.0f%%, %s\n",
                    kTargetRateShare * 100, kTargetSeconds, all, share * 100,
                    share >= kTargetRateShare ? "met" : "MISSED");
    }
    if (runs.ran) {
        const double limit = runs.file_mib + kTargetMemoryMargin / kMiB;
        std::printf("target: peak resident memory <= model file + %.0f MB = %.0f MiB: %.0f MiB, %s\n",
                    kTargetMemoryMargin * 1e-6, limit, runs.peak_after_runs,
                    runs.peak_after_runs <= limit ? "met" : "MISSED");
    }
}

}  // namespace

int main(int argc, char ** argv) {
    Options o;
    if (!parse(argc, argv, &o)) return usage();

    std::string path = o.model;
    if (path.empty()) {
        BenchModelFile f;
        try {
            f = ensure_model_file(o.cache_dir, o.seed, o.types);
        } catch (const std::exception & e) {
            std::fprintf(stderr, "cannot write the benchmark model: %s\n", e.what());
            return 1;
        }
        if (f.written) {
            std::printf("model written in %.1f s\n", f.write_seconds);
            std::fflush(stdout);
            // A fresh process, so that memory figures do not count the writer's.
            if (!o.write_only) execv("/proc/self/exe", argv);
        }
        path = f.path;
    }
    std::printf("model file: %s\n", path.c_str());
    std::FILE * file = std::fopen(path.c_str(), "rb");
    if (!file) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        return 1;
    }
    std::fseek(file, 0, SEEK_END);
    const double bytes = static_cast<double>(std::ftell(file));
    std::fclose(file);
    std::printf("model file size: %.0f bytes, %.2f%% of the app's model (%llu bytes)\n", bytes,
                100.0 * bytes / static_cast<double>(kRealModelBytes), static_cast<unsigned long long>(kRealModelBytes));
    if (o.write_only) return 0;

    EncoderGeometry geo;
    std::string error;
    if (!read_geometry(path, &geo, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("processor: %s; %d hardware threads\n", sornak::cpu_description().c_str(), sornak::hardware_threads());
    std::optional<sornak::ScopedInt8Path> chosen_path;
    if (o.int8_path) chosen_path.emplace(*o.int8_path);
    std::printf("int8 products: the %s path (tiled Q4_K, Q6_K and Q8_0 weights)%s\n",
                sornak::int8_path_name(sornak::int8_path()), o.int8_path ? ", as asked" : "");
    print_wait_policy();
    print_load("before");
    if (o.busy > 0) {
        busy_section(o, path, geo);
        print_load("after");
        return 0;
    }
    if (!o.ab_switch.empty()) {
        ab_section(o, path, geo);
        print_load("after");
        return 0;
    }
    RunFigures runs;
    runs.file_mib = bytes / kMiB;
    if (o.runs) run_section(o, path, geo, &runs);
    RatesByLayout rates;
    if (o.matmul) rates = matmul_section(o, path, geo);
    print_load("after");
    encoder_rates(geo, runs, rates);
    targets(geo, runs, rates);
    return 0;
}
