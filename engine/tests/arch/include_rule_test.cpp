// The engine's layout rule, read from the sources: an architecture folder includes the core and
// its family module, never another architecture's folder, except the one header an architecture
// exports for a model that another one embeds; the core and the family modules include no
// architecture at all; the kernels include only the core and the back end.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sornak::test {
namespace {

namespace fs = std::filesystem;

const fs::path kSourceDir = SORNAK_ENGINE_SOURCE_DIR;

// (including architecture, included header) pairs the rule allows.
const std::set<std::pair<std::string, std::string>> kExported = {
    // A parakeet file may carry a sortformer diarizer; sortformer exports this header for it.
    {"parakeet", "arch/sortformer/embedded_diarizer.h"},
};

// The folders a kernel may include: kernels compute on buffers below the graph builders, and take
// from the back end only the mark that keeps the thread count of an operation whose result follows
// its threads' split.
const std::set<std::string> kKernelRooms = {"kernels", "core", "backend"};

struct Include {
    std::string file;    // relative to engine/src
    std::string header;  // as the include names it
};

// Every quoted include of the engine's sources.
std::vector<Include> quoted_includes() {
    std::vector<Include> out;
    for (const fs::directory_entry & e : fs::recursive_directory_iterator(kSourceDir)) {
        const std::string ext = e.path().extension().string();
        if (!e.is_regular_file() || (ext != ".h" && ext != ".cpp" && ext != ".c")) continue;
        std::ifstream in(e.path());
        const std::string file = e.path().lexically_relative(kSourceDir).generic_string();
        for (std::string line; std::getline(in, line);) {
            const std::string directive = "#include \"";
            if (line.rfind(directive, 0) != 0) continue;
            const size_t end = line.find('"', directive.size());
            if (end != std::string::npos) out.push_back({file, line.substr(directive.size(), end - directive.size())});
        }
    }
    return out;
}

// The architecture folder a path lies in ("arch/<name>/..."), or empty.
std::string architecture_of(const std::string & path) {
    if (path.rfind("arch/", 0) != 0) return {};
    const size_t slash = path.find('/', 5);
    return slash == std::string::npos ? std::string{} : path.substr(5, slash - 5);
}

// The folder a path lies in ("graph/helpers.h" -> "graph"), or empty for a bare name.
std::string room_of(const std::string & path) {
    const size_t slash = path.find('/');
    return slash == std::string::npos ? std::string{} : path.substr(0, slash);
}

TEST(IncludeRule, NoArchitectureIncludesAnother) {
    const std::vector<Include> includes = quoted_includes();
    size_t from_arch = 0;
    for (const Include & i : includes) from_arch += !architecture_of(i.file).empty();
    ASSERT_GT(from_arch, 100u) << "the walk must see the architectures' sources in " << kSourceDir;
    for (const Include & i : includes) {
        const std::string from = architecture_of(i.file), to = architecture_of(i.header);
        if (from.empty() || to.empty() || from == to) continue;
        EXPECT_TRUE(kExported.count({from, i.header}))
            << i.file << " includes " << i.header << ": take it from the core or the family module";
    }
}

TEST(IncludeRule, CoreAndFamilyModulesIncludeNoArchitecture) {
    for (const Include & i : quoted_includes()) {
        if (!architecture_of(i.file).empty()) continue;
        EXPECT_TRUE(architecture_of(i.header).empty()) << i.file << " includes " << i.header;
    }
}

TEST(IncludeRule, KernelsIncludeOnlyTheCoreAndTheBackEnd) {
    const std::vector<Include> includes = quoted_includes();
    size_t from_kernels = 0;
    for (const Include & i : includes) from_kernels += room_of(i.file) == "kernels";
    ASSERT_GT(from_kernels, 30u) << "the walk must see the kernels' sources in " << kSourceDir;
    for (const Include & i : includes) {
        if (room_of(i.file) != "kernels") continue;
        EXPECT_TRUE(kKernelRooms.count(room_of(i.header)))
            << i.file << " includes " << i.header << ": a kernel takes only the core and the back end";
    }
}

}  // namespace
}  // namespace sornak::test
