// The model-file sweep: every metadata key of every architecture's test fixture set to edge
// values, each file loaded, given a session and run in a child process of its own under a time
// and an address-space limit. A child that dies on a signal, runs out of time or memory, or has
// a step refused without an error line in the log is a finding, but for the few refusals that
// come without one (kQuietRefusals); the findings' files and logs are kept, and the sweep fails.
// A draw (--sample or --seconds) takes its cases in the order of a shuffle seeded by --seed, else
// SWEEP_SEED, else a fresh seed; the seed is printed.
//
//   model_sweep [--fixture NAME]... [--sample N | --seconds S] [--seed N] [--jobs N]
//               [--time-limit S] [--memory-limit MB] [--findings DIR] [--results FILE]
//   model_sweep --case ID         one case, its whole log shown
//   model_sweep --list            every case id
//   model_sweep --write ID FILE   the case's file, for a debugger or a unit test
//   model_sweep --run FILE [--long]  one file in this process, without limits
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/sanitizers.h"
#include "sweep/model_run.h"
#include "sweep/sweep_cases.h"

namespace fs = std::filesystem;
using namespace sornak::test::sweep;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    std::vector<std::string> fixtures;
    std::string one_case;
    long sample = -1;    // cases drawn at random; -1: all
    double seconds = 0;  // > 0: draw cases until this much time has passed
    unsigned long long seed = 0;
    bool seed_given = false;
    int jobs = 8;
    double time_limit = 60;
    long memory_mb = 4096;
    std::string findings = "sweep-findings";
    std::string results;  // a file of one line per case: its id, what the engine answered, the finding
};

[[noreturn]] void usage(const char * why) {
    std::fprintf(stderr, "model_sweep: %s (see the head of engine/tests/sweep/model_sweep.cpp)\n", why);
    std::exit(2);
}

// In the forked child, before it runs the case afresh: its limits, one compute thread, its log.
[[noreturn]] void exec_child(const Options & o, const SweepCase & c, const fs::path & dir) {
    const rlim_t bytes = static_cast<rlim_t>(o.memory_mb) << 20;
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    const rlim_t cpu = static_cast<rlim_t>(o.time_limit * 2 + 1);
    const rlimit cpu_limit{cpu, cpu};
    setrlimit(RLIMIT_CPU, &cpu_limit);
    if (sornak::test::kAddressSanitizer) {
        // The sanitizer reserves terabytes of shadow memory: it enforces the limit itself.
        std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
        asan += ":max_allocation_size_mb=" + std::to_string(o.memory_mb) +
                ":hard_rss_limit_mb=" + std::to_string(o.memory_mb);
        setenv("ASAN_OPTIONS", asan.c_str(), 1);
    } else {
        const rlimit as{bytes, bytes};
        setrlimit(RLIMIT_AS, &as);
    }
    setenv("OPENBLAS_NUM_THREADS", "1", 1);
    setenv("OMP_NUM_THREADS", "1", 1);
    const int fd = open((dir / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
    }
    const std::string id = c.id(), d = dir.string();
    execl("/proc/self/exe", "model_sweep", "--child", id.c_str(), d.c_str(), static_cast<char *>(nullptr));
    _exit(127);
}

struct Outcome {
    std::string finding;  // empty: none
    std::string result;   // what the engine answered, for the tallies
};

std::string signal_name(int sig) {
    const char * name = sigabbrev_np(sig);
    return name ? std::string("SIG") + name : "signal " + std::to_string(sig);
}

// A truncated or repeating transcript is a result (the text so far), not a refusal.
bool answered(const StepReport & s) { return s.status == 0 || s.status == 18 || s.status == 19; }

// The refusals the engine makes without a line of its own, by fixture, key and step (a prefix of
// the step's name): each run of a multilingual whisper file without its task token, a language
// identification given too few samples for two frames, and a medasr file without layers, whose
// batch-norm fold refuses it.
struct QuietRefusal {
    const char * fixture;
    const char * key;
    const char * step;
    int status;
};
constexpr QuietRefusal kQuietRefusals[] = {
    {"whisper", "stt.whisper.transcribe_token_id", "run_", 4},
    {"ecapa_tdnn", "stt.frontend.hop_length", "langid", 1},
    {"medasr", "stt.medasr.encoder.n_layers", "load", 1},
};

bool quiet_refusal(const SweepCase & c, const StepReport & s) {
    for (const QuietRefusal & q : kQuietRefusals)
        if (c.fixture->name == q.fixture && c.key == q.key && s.name.rfind(q.step, 0) == 0 && s.status == q.status)
            return true;
    return false;
}

Outcome classify(const SweepCase & c, int wait_status, bool timed_out, const std::string & log) {
    if (timed_out) return {"time limit", "killed"};
    if (WIFSIGNALED(wait_status)) {
        const int sig = WTERMSIG(wait_status);
        if (sig == SIGXCPU) return {"time limit", "killed"};
        return {signal_name(sig), "died"};
    }
    const int code = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    if (code != 0) return {"exit " + std::to_string(code), "died"};
    const std::vector<StepReport> steps = parse_steps(log);
    if (steps.empty()) return {"no report", "died"};
    for (const StepReport & s : steps) {
        if (s.status == 7) return {"memory limit", s.name + " 7"};
        if (!answered(s) && !s.logged && !quiet_refusal(c, s))
            return {"silent refusal (" + s.name + ")", s.name + " " + std::to_string(s.status)};
    }
    for (const StepReport & s : steps)
        if (!answered(s)) return {"", s.name + " " + std::to_string(s.status)};
    return {"", "ran"};
}

struct Running {
    pid_t pid;
    size_t index;
    fs::path dir;
    Clock::time_point deadline;
    bool killed = false;
};

std::string read_text(const fs::path & p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string tail_lines(const std::string & text, int n) {
    size_t at = text.size();
    while (n-- >= 0 && at > 0) {
        const size_t nl = text.rfind('\n', at - 1);
        if (nl == std::string::npos) return text;
        at = nl;
    }
    return text.substr(at + (at < text.size() ? 1 : 0));
}

struct Tally {
    long files = 0;
    std::map<std::string, long> results, findings;
};

int sweep(const Options & o) {
    std::vector<SweepCase> cases;
    if (!o.one_case.empty())
        cases.push_back(parse_case(o.one_case));
    else
        cases = sweep_cases(o.fixtures);
    const bool drawn = o.sample >= 0 || o.seconds > 0;
    if (drawn) {
        std::printf("sweep: seed %llu, %zu cases to draw from\n", o.seed, cases.size());
        std::mt19937_64 rng(o.seed);
        std::shuffle(cases.begin(), cases.end(), rng);
        if (o.sample >= 0 && static_cast<size_t>(o.sample) < cases.size()) cases.resize(static_cast<size_t>(o.sample));
    }
    std::fflush(stdout);

    char tmpl[] = "/tmp/model-sweep-XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("model_sweep: mkdtemp");
        return 2;
    }
    const fs::path work = tmpl;
    std::ofstream results;
    if (!o.results.empty()) results.open(o.results);
    const auto start = Clock::now();
    std::map<std::string, Tally> tallies;
    std::vector<std::pair<size_t, Outcome>> findings;
    std::vector<Running> running;
    size_t next = 0, done = 0;
    auto out_of_time = [&] {
        return o.seconds > 0 && std::chrono::duration<double>(Clock::now() - start).count() >= o.seconds;
    };
    while (true) {
        while (running.size() < static_cast<size_t>(o.jobs) && next < cases.size() && !out_of_time()) {
            const fs::path dir = work / std::to_string(next);
            fs::create_directories(dir);
            std::fflush(nullptr);
            const pid_t pid = fork();
            if (pid < 0) {
                std::perror("model_sweep: fork");
                return 2;
            }
            if (pid == 0) exec_child(o, cases[next], dir);
            running.push_back({pid, next, dir,
                               Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(o.time_limit))});
            ++next;
        }
        if (running.empty()) break;
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) {
            const auto now = Clock::now();
            for (Running & r : running)
                if (!r.killed && now > r.deadline) {
                    kill(r.pid, SIGKILL);
                    r.killed = true;
                }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        const auto it = std::find_if(running.begin(), running.end(), [&](const Running & r) { return r.pid == pid; });
        if (it == running.end()) continue;
        const Running r = *it;
        running.erase(it);
        const SweepCase & c = cases[r.index];
        const std::string log = read_text(r.dir / "log");
        const Outcome out = classify(c, status, r.killed, log);
        Tally & t = tallies[c.fixture->name];
        ++t.files;
        ++t.results[out.result];
        ++done;
        if (results.is_open()) results << c.id() << '\t' << out.result << '\t' << out.finding << '\n';
        if (!o.one_case.empty()) std::printf("%s", log.c_str());
        if (!out.finding.empty()) {
            ++t.findings[out.finding];
            findings.emplace_back(r.index, out);
            const fs::path keep = fs::path(o.findings) / c.id();
            fs::create_directories(keep);
            fs::copy_file(r.dir / "log", keep / "log", fs::copy_options::overwrite_existing);
            std::error_code ignored;
            fs::copy_file(r.dir / "model.gguf", keep / "model.gguf", fs::copy_options::overwrite_existing, ignored);
            std::printf("finding: %s: %s\n%s\n", c.id().c_str(), out.finding.c_str(), tail_lines(log, 6).c_str());
            std::fflush(stdout);
        }
        fs::remove_all(r.dir);
    }
    fs::remove_all(work);

    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("sweep: %zu files in %.0f s\n", done, took);
    std::map<std::string, long> causes;
    for (const auto & [name, t] : tallies) {
        std::string results, found;
        for (const auto & [what, n] : t.results) results += " " + what + "=" + std::to_string(n);
        for (const auto & [what, n] : t.findings) {
            found += " " + what + "=" + std::to_string(n);
            causes[what] += n;
        }
        std::printf("  %-22s %5ld files;%s%s%s\n", name.c_str(), t.files, results.c_str(),
                    found.empty() ? "" : "; findings:", found.c_str());
    }
    for (const auto & [what, n] : causes) std::printf("sweep: %ld findings: %s\n", n, what.c_str());
    std::error_code no_path;
    const std::string self = fs::read_symlink("/proc/self/exe", no_path).string();
    if (drawn) {
        std::string fixtures;
        for (const std::string & f : o.fixtures) fixtures += " --fixture " + f;
        std::printf("sweep: replay this draw with: %s --seed %llu --sample %zu%s\n", self.c_str(), o.seed, done,
                    fixtures.c_str());
    }
    if (!findings.empty()) {
        std::printf("sweep: %zu findings, kept in %s; replay one with: %s --case ID\n", findings.size(),
                    fs::absolute(o.findings).c_str(), self.c_str());
        return 1;
    }
    std::printf("sweep: no findings\n");
    return 0;
}

Options parse(int argc, char ** argv) {
    Options o;
    auto value = [&](int & i) -> std::string {
        if (i + 1 >= argc) usage((std::string(argv[i]) + " needs a value").c_str());
        return argv[++i];
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--fixture")
            o.fixtures.push_back(value(i));
        else if (a == "--case")
            o.one_case = value(i);
        else if (a == "--sample")
            o.sample = std::stol(value(i));
        else if (a == "--seconds")
            o.seconds = std::stod(value(i));
        else if (a == "--seed")
            o.seed = std::stoull(value(i)), o.seed_given = true;
        else if (a == "--jobs")
            o.jobs = std::max(1, std::stoi(value(i)));
        else if (a == "--time-limit")
            o.time_limit = std::stod(value(i));
        else if (a == "--memory-limit")
            o.memory_mb = std::stol(value(i));
        else if (a == "--findings")
            o.findings = value(i);
        else if (a == "--results")
            o.results = value(i);
        else
            usage(("unknown argument " + a).c_str());
    }
    if (!o.seed_given) {
        const char * env = std::getenv("SWEEP_SEED");
        std::random_device fresh;
        o.seed = env && *env ? std::stoull(env) : fresh() | static_cast<unsigned long long>(fresh()) << 32;
    }
    return o;
}

}  // namespace

int main(int argc, char ** argv) {
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "--child" && argc == 4) {
            const SweepCase c = parse_case(argv[2]);
            const std::string path = (fs::path(argv[3]) / "model.gguf").string();
            write_case(c, path);
            return run_model_file(path, c.fixture->long_audio);
        }
        if (mode == "--run" && (argc == 3 || (argc == 4 && std::strcmp(argv[3], "--long") == 0)))
            return run_model_file(argv[2], argc == 4);
        if (mode == "--write" && argc == 4) {
            write_case(parse_case(argv[2]), argv[3]);
            return 0;
        }
        if (mode == "--list" && argc == 2) {
            for (const SweepCase & c : sweep_cases({})) std::printf("%s\n", c.id().c_str());
            return 0;
        }
        return sweep(parse(argc, argv));
    } catch (const std::exception & e) {
        std::fprintf(stderr, "model_sweep: %s\n", e.what());
        return 2;
    }
}
