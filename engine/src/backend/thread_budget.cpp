#include "backend/thread_budget.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "backend/compute_wait.h"
#include "backend/spin_throttle.h"

namespace sornak {
namespace {

namespace fs = std::filesystem;

// A small file's whole text, or nothing when it cannot be read. Plain system calls: the readers
// run at the start of every run.
std::optional<std::string> read_text(const fs::path & path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            if (n < 0) return std::nullopt;
            return text;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
}

std::vector<std::string> words(const std::string & line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

std::vector<std::string> split(const std::string & text, char separator) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
        out.push_back(text.substr(start, at - start));
    out.push_back(text.substr(start));
    return out;
}

// mountinfo writes space, tab, newline and backslash in paths as three octal digits.
std::string unescape_octal(const std::string & s) {
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool parse_number(const std::string & text, double * out) {
    if (text.empty()) return false;
    char * end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// Where a cgroup hierarchy is mounted: the cgroup path at the mount's root and the mount point.
struct Mount {
    std::string root, point;
};

struct Hierarchies {
    std::optional<Mount> unified;  // cgroup v2
    std::optional<Mount> cpu;      // cgroup v1 with the cpu controller
};

bool lists_controller(const std::string & options, const std::string & controller) {
    const std::vector<std::string> items = split(options, ',');
    return std::find(items.begin(), items.end(), controller) != items.end();
}

Hierarchies find_mounts(const std::string & mountinfo) {
    Hierarchies h;
    std::istringstream in(mountinfo);
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> f = words(line);
        const auto dash = std::find(f.begin(), f.end(), "-");
        // Before the separator: id, parent, device, root, mount point, options, optional fields.
        if (dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 4) continue;
        const std::string & type = dash[1];
        const std::string & super_options = dash[3];
        Mount m{unescape_octal(f[3]), unescape_octal(f[4])};
        if (type == "cgroup2" && !h.unified) h.unified = m;
        if (type == "cgroup" && !h.cpu && lists_controller(super_options, "cpu")) h.cpu = m;
    }
    return h;
}

// The folder of `path` (a cgroup path) under mount `m`; the mount point itself when the path lies
// outside the mount's root or its folder is not there (a container that sees only its own cgroup).
fs::path cgroup_folder(const Mount & m, const std::string & path) {
    std::string relative;
    if (m.root == "/") {
        relative = path;
    } else if (path.compare(0, m.root.size(), m.root) == 0 &&
               (path.size() == m.root.size() || path[m.root.size()] == '/')) {
        relative = path.substr(m.root.size());
    }
    const fs::path point = fs::path(m.point).lexically_normal();
    fs::path folder = (point / fs::path(relative).relative_path()).lexically_normal();
    std::error_code ec;
    if (relative.empty() || !fs::is_directory(folder, ec)) return point;
    return folder;
}

// "cpu.max": "max PERIOD" or "QUOTA PERIOD" in microseconds.
double unified_quota(const fs::path & folder) {
    const auto text = read_text(folder / "cpu.max");
    if (!text) return 0;
    const std::vector<std::string> f = words(*text);
    double quota = 0, period = 100000;
    if (f.empty() || f[0] == "max" || !parse_number(f[0], &quota)) return 0;
    if (f.size() > 1 && !parse_number(f[1], &period)) return 0;
    return quota > 0 && period > 0 ? quota / period : 0;
}

// "cpu.cfs_quota_us" (-1 for none) over "cpu.cfs_period_us".
double cfs_quota(const fs::path & folder) {
    const auto quota_text = read_text(folder / "cpu.cfs_quota_us");
    const auto period_text = read_text(folder / "cpu.cfs_period_us");
    if (!quota_text || !period_text) return 0;
    const std::vector<std::string> q = words(*quota_text), p = words(*period_text);
    double quota = 0, period = 0;
    if (q.empty() || p.empty() || !parse_number(q[0], &quota) || !parse_number(p[0], &period)) return 0;
    return quota > 0 && period > 0 ? quota / period : 0;
}

// The tightest quota from `folder` up to the mount point: a parent's limit holds for its children.
double tightest_quota(fs::path folder, const fs::path & point, double (*read)(const fs::path &)) {
    double best = 0;
    for (;;) {
        const double q = read(folder);
        if (q > 0 && (best == 0 || q < best)) best = q;
        if (folder == point || !folder.has_relative_path() || folder.parent_path() == folder) break;
        folder = folder.parent_path();
    }
    return best;
}

// A cgroup folder whose quota holds for this process, and the mount point its walk up ends at.
struct QuotaFolder {
    fs::path folder, point;
    double (*read)(const fs::path &) = nullptr;
};

// Where this process's quotas are read, from its cgroup membership and the mounts.
std::vector<QuotaFolder> quota_folders(const std::string & membership, const std::string & mountinfo) {
    const Hierarchies mounts = find_mounts(mountinfo);
    std::vector<QuotaFolder> out;
    std::istringstream in(membership);
    for (std::string line; std::getline(in, line);) {
        // "ID:CONTROLLERS:PATH"; v2 is "0::PATH". The path may itself hold colons.
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string id = line.substr(0, first), controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (path.empty() || path[0] != '/') continue;
        const bool unified = id == "0" && controllers.empty();
        const std::optional<Mount> & m = unified ? mounts.unified : mounts.cpu;
        if (!m || (!unified && !lists_controller(controllers, "cpu"))) continue;
        out.push_back(
            {cgroup_folder(*m, path), fs::path(m->point).lexically_normal(), unified ? unified_quota : cfs_quota});
    }
    return out;
}

double read_quota(const std::vector<QuotaFolder> & folders) {
    double best = 0;
    for (const QuotaFolder & f : folders) {
        const double q = tightest_quota(f.folder, f.point, f.read);
        if (q > 0 && (best == 0 || q < best)) best = q;
    }
    return best;
}

}  // namespace

int usable_processors(const ProcessorCounts & counts) {
    int usable = std::max(1, counts.hardware);
    if (counts.affinity > 0) usable = std::min(usable, counts.affinity);
    if (counts.quota > 0) usable = std::min(usable, static_cast<int>(std::clamp(std::floor(counts.quota), 1.0, 1e6)));
    return usable;
}

int free_processors(const ProcessorCounts & counts) {
    const int hardware = std::max(1, counts.hardware);
    const int usable = usable_processors(counts);
    if (counts.busy <= 0) return usable;
    const double share = static_cast<double>(counts.busy) * usable / hardware;
    return usable - static_cast<int>(std::min(std::lround(share), static_cast<long>(usable)));
}

int run_thread_count(const ProcessorCounts & counts, int requested) {
    if (requested >= 1) return requested;
    const int usable = usable_processors(counts);
    const int floor = counts.short_wait ? (usable + 1) / 2 : 1;
    return std::max(floor, free_processors(counts));
}

int affinity_processor_count() {
    for (size_t n = 1024; n <= (size_t{1} << 20); n *= 2) {
        cpu_set_t * set = CPU_ALLOC(n);
        if (!set) return 0;
        const size_t bytes = CPU_ALLOC_SIZE(n);
        const int rc = sched_getaffinity(0, bytes, set);
        const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
        const int error = errno;
        CPU_FREE(set);
        if (rc == 0) return count;
        if (error != EINVAL) return 0;  // EINVAL: the kernel's mask is wider than ours
    }
    return 0;
}

double cgroup_cpu_quota(const std::string & cgroup, const std::string & mountinfo) {
    const auto membership = read_text(cgroup);
    const auto mounts = read_text(mountinfo);
    return membership && mounts ? read_quota(quota_folders(*membership, *mounts)) : 0;
}

int running_task_count(const std::string & loadavg) {
    const auto text = read_text(loadavg);
    if (!text) return -1;
    const std::vector<std::string> f = words(*text);
    if (f.size() < 4) return -1;
    const size_t slash = f[3].find('/');
    if (slash == 0 || slash == std::string::npos) return -1;
    double running = 0;
    if (!parse_number(f[3].substr(0, slash), &running) || running < 0 || running > 1e9) return -1;
    return static_cast<int>(running);
}

int running_thread_count(const std::string & task_folder) {
    std::error_code ec;
    fs::directory_iterator it(task_folder, ec);
    if (ec) return 0;
    int running = 0;
    for (const fs::directory_entry & entry : it) {
        // "TID (COMM) STATE ...": the name may hold spaces and parentheses, the state follows the last ')'.
        const auto stat = read_text(entry.path() / "stat");
        if (!stat) continue;
        const size_t close = stat->rfind(')');
        if (close == std::string::npos) continue;
        const size_t state = stat->find_first_not_of(' ', close + 1);
        if (state != std::string::npos && (*stat)[state] == 'R') ++running;
    }
    return running;
}

ProcessorCounts read_processor_counts() {
    ProcessorCounts c;
    c.hardware = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    c.affinity = affinity_processor_count();
    // Where the quotas live is read once; the quotas themselves at every decision.
    static const std::vector<QuotaFolder> folders = [] {
        const auto membership = read_text("/proc/self/cgroup");
        const auto mounts = read_text("/proc/self/mountinfo");
        return membership && mounts ? quota_folders(*membership, *mounts) : std::vector<QuotaFolder>{};
    }();
    c.quota = read_quota(folders);
    const int own = running_thread_count("/proc/self/task");
    const int running = running_task_count("/proc/loadavg");
    c.busy = running < 0 ? -1 : std::max(0, running - own);
    static const bool short_by_environment = compute_waits_short();  // what libgomp read at the start
    c.short_wait = short_by_environment || spin_throttle_available();
    return c;
}

ProcessorCounts steady_counts(int requested, const std::function<ProcessorCounts()> & read,
                              const std::function<void()> & wait) {
    const auto contended = [requested](const ProcessorCounts & c) {
        return team_outnumbers_free(run_thread_count(c, requested), free_processors(c), c.hardware);
    };
    ProcessorCounts freest = read();
    ProcessorCounts latest = freest;
    for (int again = 0; again < kRunStartRereads && contended(latest); ++again) {
        wait();
        latest = read();
        if (free_processors(latest) > free_processors(freest)) freest = latest;
    }
    return freest;
}

int usable_processor_count() { return usable_processors(read_processor_counts()); }

}  // namespace sornak
