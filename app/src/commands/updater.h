// The update facility as the update commands use it, and the commands' bodies.
#pragma once

#include <string_view>

#include "shell/shell.h"
#include "update/updater.h"
#include "util/json.h"
#include "util/result.h"

namespace quorvel {

class UpdateService {
  public:
    virtual ~UpdateService() = default;
    // {"current", "available": null or {"version", "notes"}}, or the sentence to show.
    virtual Result<Json> check() = 0;
    // Installs what the last check found and restarts; returns only with the sentence of a failure.
    virtual Status install(const UpdateProgressFn & progress) = 0;
};

// The update facility for the running version.
class RunningUpdater final : public UpdateService {
  public:
    RunningUpdater(Updater & updater, std::string_view version) : updater_(updater), version_(version) {}
    Result<Json> check() override { return updater_.check(version_); }
    Status install(const UpdateProgressFn & progress) override { return updater_.install(version_, progress); }

  private:
    Updater & updater_;
    std::string_view version_;
};

// update_install: sends "update-progress" after each piece of the package; answers only when the
// install failed.
Result<Json> update_install(UpdateService & updater, Shell & shell);

}  // namespace quorvel
