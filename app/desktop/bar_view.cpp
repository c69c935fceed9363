#include "bar_view.h"

#include "main_thread.h"

namespace quorvel {

// A phase sent before the bar's page could listen (the start-up's) still reaches it once loaded.
void BarView::send_phase(const Json & payload) { bridge_.emit_latest("bar-phase", payload, EventTarget::bar_only); }

void BarView::set_visible(bool visible) {
    run_on_main([this, visible] {
        if (!bar_) return;
        if (visible) {
            gtk_widget_show(bar_);
        } else {
            gtk_widget_hide(bar_);
        }
    });
}

Status BarView::emit_to_bar(std::string_view event, const Json & payload) {
    bridge_.emit(event, payload, EventTarget::bar_only);
    return {};
}

}  // namespace quorvel
