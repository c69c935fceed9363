// The bar window as the bar's phases and the microphone level reach it: events to its page alone,
// and its visibility.
#pragma once

#include <gtk/gtk.h>

#include "bar/bar_window.h"
#include "bridge.h"
#include "capture/bar_level.h"

namespace quorvel {

class BarView final : public BarWindow, public BarEventTarget {
  public:
    explicit BarView(Bridge & bridge) : bridge_(bridge) {}

    // The window, once it exists (main thread); without one, only its page's events are sent.
    void set_window(GtkWidget * bar) { bar_ = bar; }

    void send_phase(const Json & payload) override;
    void set_visible(bool visible) override;
    Status emit_to_bar(std::string_view event, const Json & payload) override;

  private:
    Bridge & bridge_;
    GtkWidget * bar_ = nullptr;  // main thread only
};

}  // namespace quorvel
