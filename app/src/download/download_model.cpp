/*
 * Brings the model file into place, or explains in one line why it could not. download_model first
 * accepts an intact target, then asks for one range after another, and a RangeWriter stores each
 * response in the part file and counts its bytes. The part file's length is the only record of
 * progress between calls, so most failures leave it behind for the next call to continue. Once the
 * length is right, the bytes are flushed, hashed and renamed, in that order, so the target name
 * appears only after the digest has matched.
 */
#include "download/download_model.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <format>
#include <optional>
#include <system_error>

#include "util/app_version.h"
#include "util/log.h"
#include "util/text_file.h"
#include "util/write_all.h"

namespace quorvel {
namespace fs = std::filesystem;
namespace {

constexpr uint64_t kRangeSize = 8 * 1024 * 1024;

// Owns the descriptor, so each early return in download_model closes it. Copying is disabled
// because two owners would close the same number twice.
class PartFile {
  public:
    explicit PartFile(int fd) : fd_(fd) {}
    ~PartFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    PartFile(const PartFile &) = delete;
    PartFile & operator=(const PartFile &) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

// Any error, a missing file included, gives nothing, so callers treat an unreadable length like an
// absent file.
std::optional<uint64_t> file_length(const fs::path & path) {
    std::error_code ec;
    const auto length = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    return length;
}

std::string write_error(const fs::path & part, int err) {
    return std::format("could not write {}: {} (is the disk full?)", display_path(part), system_error_text(err));
}

std::string interrupted(uint64_t done, uint64_t size, std::string_view why) {
    return std::format("the model download was interrupted at {} of {} bytes ({}); Retry continues from there", done,
                       size, why);
}

std::string stopped_at(uint64_t length, uint64_t size) {
    return std::format("the model download stopped at {} of {} bytes; Retry continues from there", length, size);
}

// Writes one response into the part file at its place, keeping the call's counters.
class RangeWriter : public ResponseSink {
  public:
    // `done` belongs to the caller and outlives this writer: it still tells how far the file got
    // when a request breaks off halfway.
    RangeWriter(int fd, const fs::path & part, uint64_t size, uint64_t start, uint64_t & done,
                const DownloadProgressFn & on_progress)
        : fd_(fd), part_(part), size_(size), start_(start), done_(done), on_progress_(on_progress) {}

    // Settles where the body goes before a byte of it arrives. A 206 continues at the requested
    // start, a 200 begins again at zero, and any other code stops the transfer with its text in
    // failure_.
    bool on_status(long code) override {
        if (code == 206) {
            position_ = start_;
        } else if (code == 200) {
            // The server ignored the range and sends the whole file.
            position_ = 0;
            done_ = 0;
        } else {
            failure_ = std::format("the model download failed: the server answered HTTP {}", code);
            return false;
        }
        // Cutting the file at the write position drops leftovers behind it, so the length on disk
        // matches the bytes counted. ftruncate does not move the file offset, hence the separate
        // lseek, which a resumed file needs because a newly opened descriptor starts at zero.
        if (::ftruncate(fd_, static_cast<off_t>(position_)) != 0 ||
            ::lseek(fd_, static_cast<off_t>(position_), SEEK_SET) < 0) {
            failure_ = write_error(part_, errno);
            return false;
        }
        return true;
    }

    bool on_body(std::span<const char> data) override {
        if (data.empty()) return true;
        received_ = true;
        // Nothing past the file's size is stored, and a server that keeps sending is cut off at once.
        const uint64_t room = position_ < size_ ? size_ - position_ : 0;
        const size_t keep = static_cast<size_t>(std::min<uint64_t>(room, data.size()));
        if (keep > 0 && !write_all(fd_, std::string_view(data.data(), keep))) {
            failure_ = write_error(part_, errno);
            return false;
        }
        // The whole piece is counted, even the part not stored, which is how overflowed() notices
        // the excess. With size 100, position 90 and a piece of 20 bytes, 10 are written, the
        // position becomes 110, the callback sees 100 and the transfer stops.
        position_ += data.size();
        done_ = position_;
        on_progress_(std::min(position_, size_), size_);
        return position_ <= size_;
    }

    uint64_t position() const { return position_; }
    bool received() const { return received_; }
    bool overflowed() const { return position_ > size_; }
    const std::optional<std::string> & failure() const { return failure_; }

  private:
    int fd_;
    const fs::path & part_;
    uint64_t size_;
    uint64_t start_;
    uint64_t & done_;
    const DownloadProgressFn & on_progress_;
    uint64_t position_ = 0;
    bool received_ = false;
    std::optional<std::string> failure_;
};

// Returns 0 or the errno value. An fsync interrupted by a signal is simply repeated.
int flush_to_disk(int fd) {
    while (::fsync(fd) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

// A file already at the target's place is kept only when it is the whole, intact model.
Result<bool> target_is_good(const fs::path & target, const ModelSource & source, DownloadNet & net) {
    // The length is compared first because it is cheap, and hashing happens only when it matches.
    // A failed hash is passed on as an error rather than as "not good", so a file that could not
    // be read is not deleted.
    const auto length = file_length(target);
    if (!length) return false;
    if (*length != source.size) {
        log_line(std::format("[download] {} is {} bytes, want {}; downloading again", display_path(target), *length,
                             source.size));
    } else {
        auto digest = net.file_sha256(target);
        if (!digest) return Error{digest.error()};
        if (*digest == source.sha256) return true;
        log_line(std::format("[download] {} failed its checksum (got {}); downloading again", display_path(target),
                             *digest));
    }
    std::error_code ec;
    fs::remove(target, ec);
    if (ec) return Error{std::format("could not replace {}: {}", display_path(target), system_error_text(ec.value()))};
    return false;
}

}  // namespace

Result<fs::path> download_model(const fs::path & models_dir, const DownloadProgressFn & on_progress, DownloadNet & net,
                                const ModelSource & source) {
    if (!source.configured())
        return Error{std::format("no download address is set for the speech model; put {} into {}", source.file,
                                 display_path(models_dir))};

    const fs::path target = models_dir / source.file;
    const auto good = target_is_good(target, source, net);
    if (!good) return Error{good.error()};
    if (*good) return target;

    std::error_code ec;
    fs::create_directories(models_dir, ec);
    if (ec)
        return Error{std::format("could not create {}: {}", display_path(models_dir), system_error_text(ec.value()))};

    fs::path part = target;
    part += ".part";

    HttpClientOptions options;
    options.connect_timeout = source.connect_timeout;
    options.request_timeout = source.request_timeout;
    options.user_agent = std::format("Quorvel/{}", kApplicationVersion);
    auto client = net.make_client(options);
    if (!client) return Error{std::format("download setup failed: {}", client.error())};

    const uint64_t size = source.size;
    uint64_t start = 0;
    // A part file longer than the model cannot be a prefix of it, so the download starts at zero
    // and the first accepted response truncates it. One of exactly the full size skips the loop
    // and goes straight to the checks.
    if (const auto length = file_length(part); length && *length <= size) {
        start = *length;
        if (start > 0 && start < size) log_line(std::format("[download] resuming at {} of {}", start, size));
    }
    // `start` moves only between requests, while `done` follows each stored piece, so error texts
    // can count a partly received range.
    uint64_t done = start;

    // There is no O_TRUNC here, since the bytes of an earlier call are what makes resuming
    // possible.
    PartFile file(::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (file.fd() < 0)
        return Error{std::format("could not write {}: {}", display_path(part), system_error_text(errno))};

    on_progress(start, size);
    bool overflowed = false;
    uint64_t received_total = 0;
    while (start < size) {
        // Both ends are inclusive: the first range is 0 to 8388607 and the next starts at 8388608.
        // For 485425504 bytes that makes 58 ranges, the last one 7274848 bytes long. The loop
        // condition guarantees size is at least 1, so size - 1 cannot wrap.
        const uint64_t end = std::min(start + kRangeSize - 1, size - 1);
        RangeWriter writer(file.fd(), part, size, start, done, on_progress);
        const FetchResult result = (*client)->get_range(source.url, start, end, writer);
        // The writer's own verdict comes before result.end, because a transfer it stopped is
        // reported as `stopped`, which the switch lets pass.
        if (writer.failure()) return Error{*writer.failure()};
        if (writer.overflowed()) {
            overflowed = true;
            received_total = writer.position();
            break;
        }
        switch (result.end) {
            case FetchEnd::complete:
            case FetchEnd::stopped:
                break;
            case FetchEnd::body_broken:
                return Error{interrupted(done, size, result.error)};
            case FetchEnd::offline:
            case FetchEnd::no_response:
                // Bytes kept from an earlier call count too, so a resumed download that cannot
                // connect is reported as interrupted, not as offline.
                if (done > 0) return Error{interrupted(done, size, result.error)};
                if (result.end == FetchEnd::offline)
                    return Error{
                        std::format("could not reach the model download (are you offline?): {}", result.error)};
                return Error{std::format("the model download failed: {}", result.error)};
        }
        // Without this check an empty but successful response would leave `start` where it was and
        // the loop would ask for the same range forever.
        if (!writer.received()) return Error{interrupted(writer.position(), size, "the server sent nothing")};
        // The next range begins where the data really ended, so a short answer is completed by a
        // further request and a full 200 answer ends the loop.
        start = writer.position();
    }

    if (const int err = flush_to_disk(file.fd())) return Error{write_error(part, err)};
    // Surplus bytes were never written, so after an overflow the disk cannot show the excess and
    // the received count is used instead.
    const uint64_t length = overflowed ? received_total : file_length(part).value_or(0);
    if (length > size) {
        fs::remove(part, ec);
        return Error{stopped_at(length, size)};
    }
    if (length < size) return Error{stopped_at(length, size)};

    auto digest = net.file_sha256(part);
    if (!digest) return Error{digest.error()};
    if (*digest != source.sha256) {
        // A full-length part with a wrong digest must go: the next call would skip the loop and
        // fail the same check again.
        fs::remove(part, ec);
        return Error{
            std::format("the downloaded model failed its checksum (got {}); Retry downloads it again", *digest)};
    }
    // Both names are in the same folder, so the rename moves no data and readers never see a
    // half-filled target.
    if (std::rename(part.c_str(), target.c_str()) != 0)
        return Error{std::format("could not move the model into place: {}", system_error_text(errno))};
    log_line(std::format("[download] verified {}", display_path(target)));
    return target;
}

}  // namespace quorvel
