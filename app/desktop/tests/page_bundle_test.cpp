/*
 * Compares the bundled pages with the UI folder they come from, in both directions. Each bundle
 * entry must be found under its own path and give back the bytes of its source file, and the set
 * of bundled paths must equal the set gathered by walking the folder. The other tests pin down
 * which spellings of a path are found and how the MIME type follows from it. The folder is read
 * while the tests run, so it must still be there then.
 */
#include "page_bundle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path & path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(PageBundle, HoldsEveryPageFileByteExact) {
    const fs::path ui = QUORVEL_UI_DIR;
    std::set<std::string> on_disk;
    for (const auto & entry : fs::recursive_directory_iterator(ui)) {
        const std::string name = entry.path().filename().string();
        // The build script and files with ".test." in their name are not expected in the bundle;
        // counting them would break the set comparison at the end.
        if (!entry.is_regular_file() || name == "CMakeLists.txt" || name.find(".test.") != std::string::npos) continue;
        // Relative and with forward slashes, the form the bundle uses for its own paths, such as
        // "pages/home.js".
        on_disk.insert(fs::relative(entry.path(), ui).generic_string());
    }
    std::set<std::string> bundled;
    for (const auto & entry : bundle_entries()) {
        bundled.insert(std::string(entry.path));
        const auto page = find_page(entry.path);
        ASSERT_TRUE(page) << entry.path;
        EXPECT_EQ(page->body, read_file(ui / entry.path)) << entry.path;
        // Packing may make a tiny file slightly larger, so some slack is allowed: a 10-byte page
        // must pack into fewer than 26 bytes.
        EXPECT_LT(entry.compressed.size(), entry.size + 16) << entry.path;
    }
    // The loop above cannot notice a file that was never bundled; this comparison does.
    EXPECT_EQ(bundled, on_disk);
    EXPECT_TRUE(bundled.contains("hub.html"));
    EXPECT_TRUE(bundled.contains("bar.html"));
}

TEST(PageBundle, FindsPagesByTheirPathOnly) {
    EXPECT_TRUE(find_page("/hub.html"));
    // A leading slash is accepted, as the line above shows, but case, queries, dot segments and a
    // trailing slash are not smoothed over.
    for (const char * missing : {"", "/", "nope.html", "Hub.html", "hub.html?x=1", "./hub.html",
                                 "../ui/hub.html", "hub.html/", "/../hub.html"}) {
        EXPECT_FALSE(find_page(missing)) << missing;
    }
}

TEST(PageBundle, NamesTheMimeTypeByExtension) {
    // The last case has its dot in a folder name, which must not count as an extension, so it gets
    // the same type as the extensionless LICENSE.
    const std::pair<const char *, const char *> cases[] = {
        {"hub.html", "text/html; charset=utf-8"},
        {"pages/home.js", "text/javascript; charset=utf-8"},
        {"tokens.css", "text/css; charset=utf-8"},
        {"icon.svg", "image/svg+xml"},
        {"icon.png", "image/png"},
        {"data.json", "application/json"},
        {"vendor/Tonvale/LICENSE", "text/plain; charset=utf-8"},
        {"archive.bin", "application/octet-stream"},
        {"dir.js/file", "text/plain; charset=utf-8"},
    };
    for (const auto & [path, type] : cases) EXPECT_EQ(mime_type_for(path), type) << path;
    EXPECT_EQ(find_page("bar.html")->mime_type, "text/html; charset=utf-8");
}

}  // namespace
}  // namespace quorvel
