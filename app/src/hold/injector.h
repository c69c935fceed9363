// What the dictation worker needs of text injection: put a text into the focused application by
// the chosen method, and a report of how that went.
#pragma once

#include <string_view>

#include "inject/inject_report.h"
#include "inject/inject_text.h"

namespace quorvel {

class Injector {
  public:
    virtual ~Injector() = default;
    // Never fails as a call: a failure is the report's error.
    virtual InjectReport inject(InjectMethod method, std::string_view text) = 0;
};

// Injection through the desktop's input system.
class InputSystemInjector final : public Injector {
  public:
    explicit InputSystemInjector(InputSystem & input) : input_(input) {}
    InjectReport inject(InjectMethod method, std::string_view text) override {
        return inject_text(input_, method, text);
    }

  private:
    InputSystem & input_;
};

}  // namespace quorvel
