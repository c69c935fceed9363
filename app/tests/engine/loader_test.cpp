// The engine loader over real loads: synthetic model files in TAMSIK_MODEL_DIR and the models
// folder, a scripted download, and the sentences its failures leave for the user.
#include "engine/loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "download/net_model_download.h"
#include "support/files.h"
#include "support/gguf_writer.h"
#include "support/numpy_ref.h"
#include "support/spelling_parakeet.h"
#include "support/tracked_arch.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using sornak::test::script;
using sornak::test::TempDir;
using test::ScopedEnv;
using test::write_bytes;

// The default file name, looked for before kQ8. The tests put one or the other into a folder to
// decide what the loader finds.
constexpr const char * kQ4 = "parakeet-tdt-0.6b-v3-Q4_K_M.gguf";
constexpr const char * kQ8 = "parakeet-tdt-0.6b-v3-Q8_0.gguf";

// The sentences below are compared whole, so a change of wording in the loader has to be made here
// too.
constexpr const char * kDamaged =
    "The speech model download was damaged. Press Retry in the Quorvel window to download it again.";
constexpr const char * kOffline =
    "Couldn't download the speech model. Check your internet connection, then press Retry in the Quorvel window.";
constexpr const char * kStopped =
    "The speech model download stopped. Press Retry in the Quorvel window to continue where it left off.";
constexpr const char * kNoRoom =
    "Couldn't save the speech model on this computer. Free up about 500 MB, then press Retry in the Quorvel window.";
constexpr const char * kNoStart =
    "The speech model didn't start. Press Retry in the Quorvel window. If it fails again, choose Processor in "
    "Settings.";
constexpr const char * kMissing = "The speech model is missing. Press Retry in the Quorvel window to download it.";
constexpr const char * kPublished = "b68557be1e3c40207fd7c4bd9d63f1d3316b963f15325bfb0cc16a8bb0ffd181";
constexpr const char * kOther = "The speech model didn't start. Press Retry in the Quorvel window, or restart Quorvel.";

// A download that answers what the test says and records what it was asked.
class ScriptedDownload : public ModelDownload {
  public:
    // Stays in place where no download should happen: an unwanted fetch then fails the load,
    // besides showing up in fetched_into.
    std::function<Result<fs::path>(const fs::path &)> on_fetch = [](const fs::path &) -> Result<fs::path> {
        return Error{"fetch was not expected"};
    };
    Result<std::string> digest = std::string(64, '0');
    std::string published = kPublished;
    // Filled on the loader's thread; tests read these lists after wait_idle.
    std::vector<fs::path> fetched_into, hashed;
    int finishes = 0;

    std::string address() const override { return "https://models.example/parakeet.gguf"; }
    Result<fs::path> fetch(const fs::path & models_dir) override {
        // Recorded before the answer is given, so a failing fetch is counted too.
        fetched_into.push_back(models_dir);
        return on_fetch(models_dir);
    }
    void finished() override { ++finishes; }
    Result<std::string> file_sha256(const fs::path & path) override {
        hashed.push_back(path);
        return digest;
    }
    std::string published_sha256() const override { return published; }
};

// Runs a loader over two temporary folders, one named by the environment variable and one for
// downloads. The order of the members matters: the loader refers to the state, the download and
// the lists above it, so it is built last and destroyed first.
class LoaderTest : public ::testing::Test {
  protected:
    TempDir dir;
    const fs::path env_dir = dir.path() / "env";
    const fs::path models = dir.path() / "models";
    ScopedEnv model_dir{"TAMSIK_MODEL_DIR", env_dir.string()};
    // Empty means that no per-user folder could be found.
    std::optional<fs::path> models_folder = models;
    // The loader asks for it through a callback, so a test can change the device between two
    // loads.
    AppConfig config = default_config();
    EngineState state;
    ScriptedDownload download;
    std::vector<std::string> bar;                     // the sentences shown on the bar
    // An entry of nullopt means that the shared state held no sentence at the moment of the
    // callback.
    std::vector<std::optional<std::string>> cleared;  // the stored sentence each time a load said it ended
    std::string log;
    EngineLoader loader{state,
                        download,
                        {.config = [this] { return config; },
                         .models_folder = [this] { return models_folder; },
                         .show_error = [this](const std::string & sentence) { bar.push_back(sentence); },
                         .error_cleared = [this] { cleared.push_back(state.load_error.get().value_or(std::nullopt)); },
                         // One thread: many spinning compute threads crawl on a busy machine.
                         .session_threads = 1}};

    // Both folders start empty, so a load finds a model only where a test has put one.
    void SetUp() override {
        fs::create_directories(env_dir);
        fs::create_directories(models);
    }
    // Runs before any member is destroyed, those of derived fixtures included, so no load is left
    // using the scripts and lists when they go.
    void TearDown() override { loader.wait_idle(); }

    // Does one whole load and keeps its log. The capture starts before the request and ends after
    // the loader is idle, since the lines are written from another thread.
    void load() {
        ::testing::internal::CaptureStderr();
        loader.request_load();
        loader.wait_idle();
        log = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(state.loading);
    }
    bool logged(const std::string & line) const { return log.find(line) != std::string::npos; }
    std::optional<std::string> load_error() const { return state.load_error.get().value(); }

    // A model of the tracked test architecture under a model file name in `folder`.
    fs::path tracked_model(const sornak_bind::test::TrackedArch & arch, const fs::path & folder,
                           const char * name = kQ4) const {
        // The writer picks its own file name; the rename gives the file one that the loader looks
        // for.
        const fs::path path = folder / name;
        fs::rename(arch.write_model(folder), path);
        return path;
    }
};

// Case and surrounding blanks don't matter. The names of GPU interfaces all mean the same choice,
// which becomes Metal here, so "cuda" and "Vulkan" do too. Unknown names, an empty string and
// values that aren't strings fall back to the automatic choice.
TEST(DeviceChoiceTest, SettingToBackend) {
    const struct {
        AppConfig device;
        DeviceChoice choice;
        sornak_bind::Backend backend;
    } cases[] = {
        {" Metal ", DeviceChoice::Gpu, sornak_bind::Backend::Metal},
        {"CPU", DeviceChoice::Cpu, sornak_bind::Backend::Cpu},
        {"gpu", DeviceChoice::Gpu, sornak_bind::Backend::Metal},
        {"Vulkan\t", DeviceChoice::Gpu, sornak_bind::Backend::Metal},
        {"cuda", DeviceChoice::Gpu, sornak_bind::Backend::Metal},
        {"npu", DeviceChoice::Auto, sornak_bind::Backend::Auto},
        {"", DeviceChoice::Auto, sornak_bind::Backend::Auto},
        {"auto", DeviceChoice::Auto, sornak_bind::Backend::Auto},
        {3, DeviceChoice::Auto, sornak_bind::Backend::Auto},
        {nullptr, DeviceChoice::Auto, sornak_bind::Backend::Auto},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(parse_device(c.device), c.choice) << c.device.dump();
        EXPECT_EQ(backend_for(parse_device(c.device)), c.backend) << c.device.dump();
    }
}

// A real parakeet model: one load, since its warm-up transcribes 35 seconds of audio.
TEST_F(LoaderTest, LoadsWarmsUpAndStoresTheEngine) {
    const fs::path file = env_dir / kQ4;
    fs::rename(sornak_bind::test::write_spelling_parakeet(env_dir), file);
    load();
    const auto engine = current_engine(state);
    ASSERT_TRUE(engine) << log;
    // Found through the environment variable's folder, so the download isn't asked, as the empty
    // fetched_into below confirms.
    EXPECT_EQ(engine->model_path, file);
    EXPECT_FALSE(engine->device.empty());
    EXPECT_TRUE(logged("[engine] parakeet device: " + engine->device + "\n")) << log;
    EXPECT_TRUE(logged("[engine] loaded " + file.string() + " in ")) << log;
    EXPECT_TRUE(logged("[engine] warmup ")) << log;
    // Needed beside the check above, whose text would also match the line for a failed warm-up.
    EXPECT_FALSE(logged("warmup failed")) << log;
    EXPECT_EQ(load_error(), std::nullopt);
    EXPECT_TRUE(bar.empty());
    EXPECT_TRUE(download.fetched_into.empty());
    const std::vector<float> audio = sornak::test::random_values(16000, 3, 0.01f);
    // The engine taken from the shared state still gives correct text after the warm-up has used
    // its session.
    EXPECT_EQ(run_engine(*engine, audio.data(), audio.size(), {}).value(), "hello world");
}

// With no default file in either folder, the 8-bit one in the models folder is used, and that is
// settled before a download is considered.
TEST_F(LoaderTest, EightBitFileWhenTheDefaultIsMissing) {
    sornak_bind::test::TrackedArch arch;
    const fs::path file = tracked_model(arch, models, kQ8);
    load();
    ASSERT_TRUE(engine_loaded(state)) << log;
    EXPECT_EQ(current_engine(state)->model_path, file);
    EXPECT_TRUE(download.fetched_into.empty());
}

// The tracked architecture lets a load fail for one back end only.
class TrackedLoaderTest : public LoaderTest {
  protected:
    // Its load check sees each attempt and the back end it asks for, and lets only the CPU
    // succeed. A GPU failure can so be tested on any machine.
    sornak_bind::test::TrackedArch arch;
    std::vector<uint32_t> requests;

    void SetUp() override {
        // The base class has to go first: it creates the folder that the model is written to
        // below.
        LoaderTest::SetUp();
        arch.languages = {"en", "de"};
        arch.load_check = [this](const sornak_model_load_params & p) {
            requests.push_back(p.backend_request);
            return p.backend_request == SORNAK_BACKEND_CPU ? SORNAK_STATUS_OK : SORNAK_STATUS_BACKEND_ERROR;
        };
        tracked_model(arch, env_dir);
    }
};

// The default configuration asks for the automatic back end. When that fails, the loader tries
// once more on the CPU, and the failure shows up in the log but not as a sentence to the user.
TEST_F(TrackedLoaderTest, AutomaticChoiceFallsBackToTheCpu) {
    load();
    EXPECT_EQ(requests, (std::vector<uint32_t>{SORNAK_BACKEND_AUTO, SORNAK_BACKEND_CPU}));
    EXPECT_TRUE(logged("[engine] auto load failed (backend error: ")) << log;
    EXPECT_TRUE(logged("); retrying on cpu\n")) << log;
    const auto engine = current_engine(state);
    ASSERT_TRUE(engine);
    // The note in brackets marks an engine that got here by falling back; a CPU chosen in the
    // settings gives plain "scripted".
    EXPECT_EQ(engine->device, "scripted (gpu unavailable)");
    EXPECT_EQ(engine->languages, (std::vector<std::string>{"en", "de"}));
    EXPECT_EQ(load_error(), std::nullopt);
}

TEST_F(TrackedLoaderTest, ExplicitChoiceIsNotRetried) {
    config["device"] = "cpu";
    load();
    EXPECT_EQ(requests, (std::vector<uint32_t>{SORNAK_BACKEND_CPU}));
    ASSERT_TRUE(engine_loaded(state));
    EXPECT_EQ(current_engine(state)->device, "scripted");

    // Leaves only the second load's attempts in the list.
    requests.clear();
    // Becomes a Metal request, which the check refuses. A choice the user made is reported as
    // failed instead of being quietly replaced by the CPU.
    config["device"] = "GPU";
    load();
    EXPECT_EQ(requests, (std::vector<uint32_t>{SORNAK_BACKEND_METAL}));
    EXPECT_FALSE(logged("retrying on cpu")) << log;
    EXPECT_TRUE(logged("[engine] could not load " + (env_dir / kQ4).string() + ": backend error: ")) << log;
    EXPECT_EQ(load_error(), kNoStart);
    EXPECT_EQ(bar, (std::vector<std::string>{kNoStart}));
    // A failed load leaves the engine that was there.
    EXPECT_EQ(current_engine(state)->device, "scripted");
}

// The model itself loads, after the fallback to the CPU; the failure comes from making the
// session. Both are released again, the session first.
TEST_F(TrackedLoaderTest, SessionFailure) {
    script().init_status = SORNAK_STATUS_OUT_OF_MEMORY;
    load();
    EXPECT_FALSE(engine_loaded(state));
    EXPECT_TRUE(logged("[engine] session: out of memory: ")) << log;
    EXPECT_EQ(load_error(), kNoStart);
    EXPECT_EQ(sornak_bind::test::releases(), (std::vector<std::string>{"session_free", "model_free"}));
}

// A failed warm-up is only logged. The engine is stored all the same and no sentence is shown, so
// later runs can still be tried.
TEST_F(TrackedLoaderTest, WarmUpFailureKeepsTheEngine) {
    script().run_status = SORNAK_STATUS_BACKEND_ERROR;
    load();
    EXPECT_TRUE(engine_loaded(state));
    EXPECT_TRUE(logged("[engine] warmup failed: transcribe failed: backend error: ")) << log;
    EXPECT_EQ(load_error(), std::nullopt);
    EXPECT_TRUE(bar.empty());
}

TEST_F(TrackedLoaderTest, BrokenSlotsStillWarmUpAndShowTheSentence) {
    // Throws while the slot is held for an update, which leaves it broken for later use, much like
    // a poisoned engine session.
    const auto breaks = [](auto & slot) {
        EXPECT_THROW(slot.update([](auto &) { throw std::runtime_error("holder failed"); }), std::runtime_error);
    };
    breaks(state.engine);
    load();
    EXPECT_FALSE(engine_loaded(state));
    // The four run calls of the warm-up still happen, although the finished engine can't be
    // stored.
    EXPECT_EQ(std::count(script().calls.begin(), script().calls.end(), "run"), 4);
    // With no slot to hold it, the engine is freed at the end of the load.
    EXPECT_EQ(sornak_bind::test::releases(), (std::vector<std::string>{"session_free", "model_free"}));

    breaks(state.load_error);
    script().init_status = SORNAK_STATUS_BACKEND_ERROR;
    load();
    // The sentence can't be stored in the broken slot, yet it must reach the bar. That is why the
    // bar is checked here and not the stored sentence.
    EXPECT_EQ(bar, (std::vector<std::string>{kNoStart}));
}

// Counts the loads through the back end requests. With the device set to the CPU a load makes
// exactly one, as there is no fallback to add a second.
TEST_F(TrackedLoaderTest, RetryOnlyWithoutEngineAndLoad) {
    config["device"] = "cpu";
    const auto retry = [&] {
        loader.retry();
        loader.wait_idle();
        return requests.size();
    };
    // Set by hand to look like a running load; retry then returns without starting another.
    state.loading = true;
    EXPECT_EQ(retry(), 0u);  // a load is running
    state.loading = false;
    EXPECT_EQ(retry(), 1u);
    ASSERT_TRUE(engine_loaded(state));
    EXPECT_EQ(retry(), 1u);  // an engine is in place
}

TEST_F(TrackedLoaderTest, RestartForgetsTheEngineAndLoadsAgain) {
    config["device"] = "cpu";
    load();
    // A weak reference watches the engine without keeping it alive; a shared one would itself stop
    // the engine from being freed.
    const std::weak_ptr<Engine> first = current_engine(state);
    ASSERT_FALSE(first.expired());
    // Replaces the fixture's check and runs in the middle of the new load, the moment at which the
    // old engine must already be gone. Two models at once would need the memory of both.
    arch.load_check = [&](const sornak_model_load_params &) {
        // The old engine is gone from the slot, and freed, before the new load starts.
        EXPECT_FALSE(engine_loaded(state));
        EXPECT_TRUE(first.expired());
        return SORNAK_STATUS_OK;
    };
    loader.restart();
    loader.wait_idle();
    ASSERT_TRUE(engine_loaded(state));
    EXPECT_NE(current_engine(state), first.lock());
}

// Every row of the sentence table, each from a load that really fails.
TEST_F(LoaderTest, FailureSentences) {
    const auto fails_with = [](std::string message) {
        // The message is captured by value, because the function is kept in the table and called
        // later from the loader's thread.
        return [message](const fs::path &) -> Result<fs::path> { return Error{message}; };
    };
    // Reports success with a path where no file exists, so the failure is found only when the
    // loader looks for the model.
    const auto writes_nothing = [](const fs::path & folder) -> Result<fs::path> { return folder / kQ4; };
    // The sentence depends on the kind of failure: damaged data, no connection, a download that
    // stopped, no place to save, a missing file, or none of these. The expected log text is a part
    // of the line, so it may leave out the end. A message of an unknown kind gets the general
    // sentence.
    const struct {
        const char * name;
        std::function<Result<fs::path>(const fs::path &)> fetch;  // null: a broken file is found instead
        std::string logged;
        const char * sentence;
    } cases[] = {
        {"broken default file", nullptr,
         "[engine] the speech model file was damaged and has been removed; Retry downloads it again (could not load " +
             (models / kQ4).string() + ": model load failed: ",
         kDamaged},
        {"checksum", fails_with("the downloaded model failed its checksum (got 1234); Retry downloads it again"),
         "[engine] the downloaded model failed its checksum (got 1234)", kDamaged},
        {"offline", fails_with("could not reach the model download (are you offline?): timed out"),
         "[engine] could not reach the model download", kOffline},
        {"setup", fails_with("download setup failed: no TLS"), "[engine] download setup failed: no TLS", kOffline},
        {"server error", fails_with("the model download failed: the server answered HTTP 503"),
         "[engine] the model download failed: the server answered HTTP 503", kStopped},
        {"interrupted",
         fails_with("the model download was interrupted at 5 of 9 bytes (reset); Retry continues from there"),
         "[engine] the model download was interrupted", kStopped},
        {"disk full", fails_with("could not write /m/x.part: No space left on device (is the disk full?)"),
         "[engine] could not write /m/x.part", kNoRoom},
        {"could not move", fails_with("could not move the model into place: denied"),
         "[engine] could not move the model into place: denied", kNoRoom},
        {"download left no file", writes_nothing, "[engine] model not found: " + (env_dir / kQ4).string() + "; ",
         kMissing},
        {"anything else", fails_with("Unexpected trouble"), "[engine] Unexpected trouble\n", kOther},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture serves all rows, so what the last one recorded is cleared first.
        bar.clear();
        download.fetched_into.clear();
        download.finishes = 0;
        if (c.fetch) {
            download.on_fetch = c.fetch;
        } else {
            // A file that exists but can't be loaded. It is found in the models folder, so nothing
            // is fetched; its digest doesn't match the published one, so it is removed.
            write_bytes(models / kQ4, "not a model");
        }
        load();
        EXPECT_TRUE(logged(c.logged)) << log;
        EXPECT_EQ(load_error(), c.sentence);
        EXPECT_EQ(bar, (std::vector<std::string>{c.sentence}));
        EXPECT_FALSE(engine_loaded(state));
        if (c.fetch) {
            EXPECT_TRUE(
                logged("[download] fetching https://models.example/parakeet.gguf into " + models.string() + "\n"))
                << log;
            EXPECT_EQ(download.fetched_into, std::vector<fs::path>{models});
            // The end of the download is announced once for each fetch, whether it failed or
            // claimed success.
            EXPECT_EQ(download.finishes, 1);
        } else {
            EXPECT_TRUE(download.fetched_into.empty());
        }
        // Removed in the first row, never written in the others. The next row depends on this: a
        // file left here would be found, and its fetch would not happen.
        EXPECT_FALSE(fs::exists(models / kQ4));
    }
}

// The bar drops a standing sentence only once it is gone from the shared state.
TEST_F(LoaderTest, EachLoadEndsTheLastSentenceFirst) {
    // The quickest way to a failing load: there is no model and no folder to download one into.
    models_folder = std::nullopt;
    load();
    // The callback comes with the first load too, when there was no sentence to end.
    EXPECT_EQ(cleared, (std::vector<std::optional<std::string>>{std::nullopt}));
    EXPECT_EQ(load_error(), kNoRoom);
    load();
    // The second load began with a sentence in the state from the first. The second nullopt shows
    // that it had been taken out before the callback ran.
    EXPECT_EQ(cleared, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
    EXPECT_EQ(bar, (std::vector<std::string>{kNoRoom, kNoRoom}));
}

TEST_F(LoaderTest, NoDataFolder) {
    models_folder = std::nullopt;
    load();
    EXPECT_TRUE(logged("[engine] no per-user folder (XDG_DATA_HOME or HOME) to place the model\n")) << log;
    EXPECT_EQ(load_error(), kNoRoom);
    // Without a place to put the file, the download isn't even started.
    EXPECT_TRUE(download.fetched_into.empty());
}

// A build without a download address says where the file goes and touches no network; with no
// published digest, a file that fails to load is never judged damaged.
TEST_F(LoaderTest, NoDownloadAddressSaysWhereTheModelGoes) {
    class NoNetwork : public DownloadNet {
      public:
        Result<std::unique_ptr<HttpClient>> make_client(const HttpClientOptions &) override {
            ADD_FAILURE() << "the network was used";
            return Error{"no network"};
        }
        // Gives a fixed digest, which can't condemn a file as long as there is no published one to
        // compare it with.
        Result<std::string> file_sha256(const fs::path &) override { return std::string(64, 'f'); }
    } net;
    // An empty address makes the source count as not configured, so the loader explains where to
    // put the file instead of fetching it.
    ScopedEnv no_url{"QUORVEL_MODEL_URL", ""};
    DownloadProgress progress;
    NetModelDownload real(net, progress);
    // Shares the state with the fixture's own loader, which stays idle in this test. The callbacks
    // for the bar are left unset, so the loader has to work without them; the sentence is read
    // from the state instead.
    EngineLoader standalone(
        state, real, {.config = [] { return default_config(); }, .models_folder = [this] { return models_folder; }});
    ::testing::internal::CaptureStderr();
    standalone.request_load();
    standalone.wait_idle();
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(logged(std::string("[engine] no download address is set for the speech model; put ") + kQ4 + " into " +
                       models.string() + "\n"))
        << log;
    EXPECT_EQ(load_error(), std::string("The speech model is missing. Put ") + kQ4 + " into " + models.string() +
                                ", then press Retry in the Quorvel window.");
    EXPECT_FALSE(progress.snapshot().active);

    ScopedEnv no_digest{"QUORVEL_MODEL_SHA256", ""};
    write_bytes(models / kQ4, "not a model");
    // Clears the sentence of the first load, so the one checked below can only come from the
    // second.
    state.load_error.set(std::nullopt);
    ::testing::internal::CaptureStderr();
    standalone.request_load();
    standalone.wait_idle();
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fs::exists(models / kQ4)) << log;
    EXPECT_EQ(load_error(), kNoStart);
}

// Only a completed digest that differs removes the default file; the check looks at that file
// whichever file failed to load.
TEST_F(LoaderTest, DamagedFileCheck) {
    // The file in the environment folder is the one that fails to load, and the one in the models
    // folder is the one that gets hashed. It is removed in the first row only; an equal digest or
    // a failed hash keeps it and leaves the sentence about a model that didn't start.
    const struct {
        const char * name;
        Result<std::string> digest;
        bool removed;
        std::string logged;
        const char * sentence;
    } cases[] = {
        {"digest differs", std::string(64, 'f'), true, "[engine] the speech model file was damaged", kDamaged},
        {"published digest", std::string(kPublished), false, "[engine] could not load ", kNoStart},
        {"hashing fails", Error{"read " + (models / kQ4).string() + ": Input/output error"}, false,
         "[engine] could not check " + (models / kQ4).string() + " (read " + (models / kQ4).string() +
             ": Input/output error); keeping it\n",
         kNoStart},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are written again in each round, since the first row removes the one in the
        // models folder.
        write_bytes(env_dir / kQ4, "broken too");
        write_bytes(models / kQ4, "not a model");
        download.digest = c.digest;
        download.hashed.clear();
        load();
        // Exactly one file is hashed, and it isn't the one that failed to load.
        EXPECT_EQ(download.hashed, std::vector<fs::path>{models / kQ4});
        EXPECT_TRUE(logged(c.logged)) << log;
        // Looked for without the tag, because the damaged line carries this text inside brackets
        // while the others begin with it.
        EXPECT_TRUE(logged("could not load " + (env_dir / kQ4).string())) << log;
        EXPECT_EQ(fs::exists(models / kQ4), !c.removed);
        // The loader removes nothing from the folder named by the environment variable, damaged or
        // not.
        EXPECT_TRUE(fs::exists(env_dir / kQ4));
        EXPECT_EQ(load_error(), c.sentence);
    }
    // Without a default file in the models folder there is nothing to check.
    fs::remove(models / kQ4);
    download.hashed.clear();
    load();
    EXPECT_TRUE(download.hashed.empty());
    EXPECT_EQ(load_error(), kNoStart);
}

// Requests made during a load wait for it and are served by one more load; a failure sentence
// never outlives a later successful load.
TEST_F(TrackedLoaderTest, OverlappingRequestsRunOneAfterTheOther) {
    // Keeps it to one check for each load. The automatic choice would answer the first failure
    // with a try on the CPU, and the count below would be off.
    config["device"] = "cpu";
    std::mutex m;
    std::condition_variable cv;
    int inside = 0, most = 0, calls = 0;
    bool release = false;
    // Holds a load in its middle until the test lets go, and counts how many are there at once.
    arch.load_check = [&](const sornak_model_load_params &) {
        std::unique_lock lock(m);
        const int call = ++calls;
        most = std::max(most, ++inside);
        cv.notify_all();
        // Waiting gives up the mutex, so a second load running at the same time could enter and
        // raise the peak to two.
        cv.wait(lock, [&] { return release; });
        --inside;
        // The first load fails, the one after it succeeds.
        return call == 1 ? SORNAK_STATUS_BACKEND_ERROR : SORNAK_STATUS_OK;
    };
    download.digest = std::string(kPublished);

    ::testing::internal::CaptureStderr();
    loader.request_load();
    {
        std::unique_lock lock(m);
        // Makes sure that the first load is well under way. Without this wait, the requests below
        // might arrive before it had begun and be served by it.
        cv.wait(lock, [&] { return calls == 1; });
    }
    // Two requests during one load are merged: together they cause a single further load, so the
    // count ends at 2 and not 3.
    loader.request_load();
    loader.request_load();
    // Checked while the first load is still held, so the flag can't have changed in the meantime.
    EXPECT_TRUE(state.loading);
    {
        std::lock_guard lock(m);
        // Set under the mutex so that the waiting load can't miss it. It stays true, and the
        // second load passes without stopping.
        release = true;
    }
    cv.notify_all();
    loader.wait_idle();
    log = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(calls, 2);
    EXPECT_EQ(most, 1);
    EXPECT_FALSE(state.loading);
    EXPECT_TRUE(engine_loaded(state));
    // The bar's list is a history and keeps the first load's sentence; the stored one is gone,
    // because the second load cleared it and then succeeded.
    EXPECT_EQ(bar, (std::vector<std::string>{kNoStart}));
    EXPECT_EQ(load_error(), std::nullopt);
}

}  // namespace
}  // namespace quorvel
