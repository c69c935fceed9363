/*
 * Finds an update and installs it in two separate steps that share pending_. check validates its
 * configuration before any request, takes the first manifest that an endpoint delivers and stores
 * the package of a newer version; a check that finds nothing newer empties pending_, while one
 * that fails leaves it as it was. install works on a copy of pending_ and goes through download,
 * signature check, unpacking, swap and restart, stopping at the first failure. The network helpers
 * report failures as UpdateError, which check and install turn into text for the user.
 */
#include "update/updater.h"

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <format>
#include <fstream>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "update/minisign.h"
#include "update/unpack_package.h"
#include "update/update_error.h"
#include "update/version.h"
#include "util/log.h"
#include "util/text_file.h"
#include "util/unicode.h"

namespace quorvel {
namespace fs = std::filesystem;
namespace {

constexpr uint64_t kManifestLimit = 1 << 20;
constexpr char kPoisoned[] = "poisoned lock: another task failed inside";
constexpr char kNothingWaiting[] = "No update is waiting. Check for updates first.";

bool success(long code) { return code >= 200 && code <= 299; }

// Collects the manifest in memory. The limit counts the bytes received, whatever length the server
// announced: with 1,048,000 bytes held, a piece of 576 just fits and one of 577 is refused whole.
class ManifestSink : public ResponseSink {
  public:
    bool on_status(long code) override {
        status = code;
        return success(code);
    }
    bool on_body(std::span<const char> data) override {
        if (body.size() + data.size() > kManifestLimit) {
            too_large = true;
            return false;
        }
        body.append(data.data(), data.size());
        return true;
    }

    // Stays 0 until a status arrives, which is how fetch_manifest tells a failed connection from
    // an HTTP error.
    long status = 0;
    bool too_large = false;
    std::string body;
};

// Streams the package to disk piece by piece, so its size does not matter for memory. The file is
// opened, and an old one emptied, in the constructor; ask opened() before using the sink.
class PackageSink : public ResponseSink {
  public:
    PackageSink(const fs::path & path, const UpdateProgressFn & on_progress)
        : out_(path, std::ios::binary | std::ios::trunc), on_progress_(on_progress) {}

    bool opened() const { return out_.is_open(); }
    void on_length(std::optional<uint64_t> length) override { total_ = length; }
    bool on_status(long code) override {
        status = code;
        return success(code);
    }
    bool on_body(std::span<const char> data) override {
        out_.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out_) {
            write_failed = true;
            return false;
        }
        got_ += data.size();
        if (on_progress_) on_progress_(got_, total_);
        return true;
    }
    // Buffered bytes may reach the disk only here, so a full disk can show up as late as this
    // call. The package is complete only when it returns true.
    bool close() {
        out_.close();
        return !out_.fail();
    }

    long status = 0;
    bool write_failed = false;

  private:
    std::ofstream out_;
    // A reference, not a copy: the caller's function must outlive the sink. It may be empty, which
    // on_body tests before each call.
    const UpdateProgressFn & on_progress_;
    uint64_t got_ = 0;
    std::optional<uint64_t> total_;
};

// Removes the installation's scratch files and folders however it ends. A restart that works
// replaces the process, so the install clears them itself before it restarts.
struct Scratch {
    fs::path package, staged, previous;
    void clear() const {
        std::error_code ec;
        fs::remove(package, ec);
        fs::remove_all(staged, ec);
    }
    // On the successful path this runs after install's own clear(); removing what is already gone
    // is not an error.
    ~Scratch() { clear(); }
};

UpdateError unreachable(std::string text) { return {UpdateErrorKind::unreachable, std::move(text)}; }
UpdateError other(std::string text) { return {UpdateErrorKind::other, std::move(text)}; }

std::variant<UpdateManifest, UpdateError> fetch_manifest(HttpClient & client, const std::string & url) {
    ManifestSink sink;
    const FetchResult result = client.get(url, sink);
    // The sink's own findings come before the fetch's result, so the user reads about the size or
    // the HTTP code rather than a general transfer error.
    if (sink.too_large) return unreachable("the release manifest is larger than 1 MiB");
    if (sink.status && !success(sink.status))
        return unreachable(std::format("the update server answered HTTP {}", sink.status));
    if (result.end != FetchEnd::complete) return unreachable(result.error);
    auto manifest = parse_update_manifest(sink.body);
    if (!manifest) return unreachable(manifest.error());
    return std::move(manifest.value());
}

// The first manifest that any endpoint serves; the last endpoint's failure when none does.
std::variant<UpdateManifest, UpdateError> fetch_any_manifest(DownloadNet & net,
                                                             const std::vector<std::string> & endpoints,
                                                             std::string_view current) {
    // One client serves all endpoints. The 60 seconds suit a small manifest; download_package
    // allows 30 minutes for the package.
    auto client = net.make_client({.connect_timeout = std::chrono::seconds(15),
                                   .request_timeout = std::chrono::seconds(60),
                                   .user_agent = std::format("Quorvel/{}", current)});
    if (!client) return unreachable(client.error());
    // This text survives only when `endpoints` is empty, since each failed endpoint overwrites it.
    UpdateError last = unreachable("no release manifest address");
    for (const auto & url : endpoints) {
        auto fetched = fetch_manifest(**client, url);
        // The first manifest that parses ends the search, even when its version is not newer than
        // the running one.
        if (auto * manifest = std::get_if<UpdateManifest>(&fetched)) return std::move(*manifest);
        last = std::get<UpdateError>(std::move(fetched));
    }
    return last;
}

std::optional<UpdateError> download_package(DownloadNet & net, const AvailableUpdate & update, std::string_view current,
                                            const fs::path & to, const UpdateProgressFn & on_progress) {
    // check tests only the manifest addresses for HTTPS; the package address comes from the
    // manifest and is tested here, before a client or a file is made.
    if (url_scheme(update.package.url) != "https")
        return other(std::format("the update package address {} does not use HTTPS", update.package.url));
    auto client = net.make_client({.connect_timeout = std::chrono::seconds(15),
                                   .request_timeout = std::chrono::minutes(30),
                                   .user_agent = std::format("Quorvel/{}", current)});
    if (!client) return unreachable(client.error());
    PackageSink sink(to, on_progress);
    if (!sink.opened()) return other("could not write " + display_path(to) + ": " + system_error_text(errno));
    const FetchResult result = (*client)->get(update.package.url, sink);
    if (sink.status && !success(sink.status))
        return UpdateError{UpdateErrorKind::download_status,
                           std::format("Download request failed with status: {}", sink.status)};
    if (sink.write_failed) return other("could not write " + display_path(to));
    if (result.end != FetchEnd::complete) return unreachable(result.error);
    // Must come before the package is read back by its path, because closing writes out what the
    // stream still buffers.
    if (!sink.close()) return other("could not write " + display_path(to));
    return std::nullopt;
}

}  // namespace

Json update_progress_payload(uint64_t got, std::optional<uint64_t> total) {
    Json payload;
    payload["got"] = got;
    payload["total"] = total ? Json(*total) : Json(nullptr);
    return payload;
}

Updater::Updater(DownloadNet & net, Options options) : net_(net), options_(std::move(options)) {}

Result<Json> Updater::check(std::string_view current) {
    std::vector<std::string> endpoints = options_.source.endpoints;
    // A value that is not valid UTF-8 is ignored and the configured endpoints stay. A valid one
    // replaces the whole list, so there is no fallback to the configured addresses.
    if (const char * value = std::getenv("QUORVEL_UPDATE_URL"); value && is_valid_utf8(value)) {
        if (const auto why = url_syntax_error(value))
            return Error{std::format("QUORVEL_UPDATE_URL is not a URL: {}", *why)};
        endpoints = {value};
    }
    if (endpoints.empty() || options_.source.pubkey.empty())
        return Error{still_installed("No update source is configured for this build.", current)};
    for (const auto & url : endpoints)
        if (url_scheme(url) != "https")
            return Error{
                update_error_message(other(std::format("the update address {} does not use HTTPS", url)), current)};
    // The parsed key is not kept; install parses it again. Parsing it here reports an unusable key
    // before anything is requested.
    if (const auto key = parse_minisign_public_key(options_.source.pubkey); !key)
        return Error{update_error_message(other(key.error()), current)};

    auto fetched = fetch_any_manifest(net_, endpoints, current);
    std::optional<AvailableUpdate> found;
    if (auto * manifest = std::get_if<UpdateManifest>(&fetched)) {
        if (is_newer_version(manifest->version, current)) {
            // The package is a copy, so `found` does not depend on the manifest. That matters
            // because assigning an error to `fetched` below destroys the manifest and leaves the
            // pointer dangling.
            const auto package = package_for(*manifest, update_platform_keys());
            if (!package)
                fetched = UpdateError{
                    UpdateErrorKind::no_platform,
                    std::format("the release manifest has no package for {}", update_platform_keys().back())};
            else
                found = AvailableUpdate{manifest->version, manifest->notes, *package};
        }
    }
    // Handles both a failed fetch and the missing platform package stored in `fetched` above.
    if (const auto * error = std::get_if<UpdateError>(&fetched)) {
        log_line("[update] check: " + error->text);
        return Error{update_error_message(*error, current)};
    }

    // Indexing a null Json turns it into an object, so `available` stays null exactly when nothing
    // was found.
    Json available = nullptr;
    if (found) {
        available["version"] = found->version;
        available["notes"] = found->notes ? Json(*found->notes) : Json(nullptr);
    }
    // `found` is moved away here, so the reply's fields have to be filled before. An empty `found`
    // is stored too and discards what an earlier check left.
    if (!pending_.set(std::move(found))) return Error{kPoisoned};
    Json reply;
    reply["current"] = current;
    reply["available"] = std::move(available);
    return reply;
}

Status Updater::install(std::string_view current, const UpdateProgressFn & on_progress) {
    // exchange tests and sets the flag in one step, so of two simultaneous calls only one goes on.
    // The refused call returns before Release exists and so cannot reset the flag of the running
    // one.
    if (installing_.exchange(true)) return Error{still_installed("An update is already being installed.", current)};
    // Declared before `scratch` and therefore destroyed after it: the next installation can start
    // only once this one has removed its files.
    struct Release {
        std::atomic<bool> & flag;
        ~Release() { flag = false; }
    } release{installing_};

    // There are two layers of optional: the outer is empty when the lock is broken, the inner when
    // no update waits. get() copies, so the lock is not held during the download.
    const auto pending = pending_.get();
    if (!pending) return Error{kPoisoned};
    if (!*pending) return Error{kNothingWaiting};
    const AvailableUpdate update = **pending;

    const auto fail = [&](const UpdateError & error) -> Status {
        log_line(std::format("[update] install {}: {}", update.version, error.text));
        return Error{update_error_message(error, current)};
    };
    // The check only keeps newer versions; the running version may have changed since.
    if (!is_newer_version(update.version, current))
        return fail(other(std::format("version {} is not newer than the installed {}", update.version, current)));
    if (!options_.program) return fail(other("Quorvel is not installed in a folder of its own that it could replace"));
    const InstalledProgram & program = *options_.program;
    const auto key = parse_minisign_public_key(options_.source.pubkey);
    if (!key) return fail(other(key.error()));

    // The scratch paths lie beside the program folder: for /opt/quorvel they are
    // /opt/.quorvel.update.tar.gz, /opt/.quorvel.update and /opt/.quorvel.previous. The parent
    // folder must therefore be writable.
    const fs::path parent = program.folder.parent_path();
    const std::string name = "." + program.folder.filename().string();
    const Scratch scratch{parent / (name + ".update.tar.gz"), parent / (name + ".update"),
                          parent / (name + ".previous")};
    {
        // An interrupted run may have left a staged folder, whose old files would mix with the new
        // ones. The package file needs no such step because PackageSink truncates it.
        std::error_code ec;
        fs::remove_all(scratch.staged, ec);
    }

    if (const auto error = download_package(net_, update, current, scratch.package, on_progress)) return fail(*error);
    // Checks the file on disk, the same one that is unpacked next, so this must stay between
    // download and unpacking.
    if (const Status verified = verify_minisign(scratch.package, update.package.signature, *key); !verified)
        return fail({UpdateErrorKind::signature, verified.error()});
    if (const Status unpacked = unpack_package(scratch.package, scratch.staged); !unpacked)
        return fail(other(unpacked.error()));
    // symlink_status does not follow links, so a symbolic link in the executable's place is
    // refused like a missing file. This is the last test before the installed folder is touched.
    if (!fs::is_regular_file(fs::symlink_status(scratch.staged / program.executable)))
        return fail(other("the update package holds no " + program.executable.string()));
    if (const Status swapped = swap_in(scratch.staged, program.folder, scratch.previous); !swapped)
        return fail(other(swapped.error()));

    scratch.clear();
    log_line(std::format("[update] installed {}; restarting", update.version));
    const Status restarted = options_.restart(program.folder / program.executable);
    // The new version is already in place here, so the message says so instead of going through
    // `fail`.
    if (!restarted)
        return Error{
            std::format("Quorvel {} is installed but could not start by itself ({}). Open Quorvel again to use it.",
                        update.version, restarted.error())};
    return {};
}

}  // namespace quorvel
