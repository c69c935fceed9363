// A scriptable audio input for the capture tests: one default device (or none) whose every step
// can fail, and the callbacks of the stream most recently built, to play samples into.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "capture/audio_input.h"

namespace quorvel::test {

struct FakeDeviceInfo {
    std::optional<std::string> name = "Desk Mic";  // nothing: the name cannot be read
    InputConfig config{SampleFormat::F32, "f32", 1, 48000};
    std::optional<std::string> config_error;
    std::optional<std::string> build_error;
    std::optional<std::string> play_error;
};

class FakeAudioInput : public AudioInput {
  public:
    std::optional<FakeDeviceInfo> device = FakeDeviceInfo{};

    // What happened, for the tests to check.
    int streams_built = 0;
    int streams_open = 0;
    int plays = 0;
    int pauses = 0;
    bool playing = false;
    std::string stream_device;  // name of the device the latest stream was built on
    StreamCallbacks callbacks;  // of the latest stream; emptied when it closes

    std::unique_ptr<InputDevice> default_input() override {
        if (!device) return nullptr;
        return std::make_unique<Device>(*this, *device);
    }

  private:
    class Stream : public InputStream {
      public:
        explicit Stream(FakeAudioInput & owner, std::optional<std::string> play_error)
            : owner_(owner), play_error_(std::move(play_error)) {}
        ~Stream() override {
            --owner_.streams_open;
            owner_.playing = false;
            owner_.callbacks = {};
        }
        Status play() override {
            ++owner_.plays;
            if (play_error_) return Error{*play_error_};
            owner_.playing = true;
            return {};
        }
        Status pause() override {
            ++owner_.pauses;
            owner_.playing = false;
            return {};
        }

      private:
        FakeAudioInput & owner_;
        std::optional<std::string> play_error_;
    };

    class Device : public InputDevice {
      public:
        Device(FakeAudioInput & owner, FakeDeviceInfo info) : owner_(owner), info_(std::move(info)) {}
        Result<std::string> name() override {
            if (!info_.name) return Error{"no name"};
            return *info_.name;
        }
        Result<InputConfig> default_config() override {
            if (info_.config_error) return Error{*info_.config_error};
            return info_.config;
        }
        Result<std::unique_ptr<InputStream>> build_stream(const InputConfig &, StreamCallbacks callbacks) override {
            if (info_.build_error) return Error{*info_.build_error};
            ++owner_.streams_built;
            ++owner_.streams_open;
            owner_.stream_device = info_.name.value_or("");
            owner_.callbacks = std::move(callbacks);
            return std::unique_ptr<InputStream>(std::make_unique<Stream>(owner_, info_.play_error));
        }

      private:
        FakeAudioInput & owner_;
        FakeDeviceInfo info_;
    };
};

}  // namespace quorvel::test
