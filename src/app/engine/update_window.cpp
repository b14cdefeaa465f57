// The update threads' window operations, no-ops until a window installs its own.
#include "app/engine/update_window.h"

update_window_font_set update_window_fonts = {};

namespace {

// Written once on the main thread before the update threads start, read after.
update_window_ops installed = {};

} // namespace

void update_window_install(const update_window_ops* ops) {
    installed = ops != nullptr ? *ops : update_window_ops{};
}

void update_window_set_font(win::HANDLE control, win::HANDLE font) {
    if (control != nullptr && installed.set_font != nullptr)
        installed.set_font(control, font);
}

void update_window_set_text(win::HANDLE control, const char* text) {
    if (control != nullptr && installed.set_text != nullptr)
        installed.set_text(control, text);
}

void update_window_set_bar_position(win::HANDLE bar, uint32_t position) {
    if (bar != nullptr && installed.set_bar_position != nullptr)
        installed.set_bar_position(bar, position);
}

void update_window_set_bar_red(win::HANDLE bar) {
    if (bar != nullptr && installed.set_bar_red != nullptr)
        installed.set_bar_red(bar);
}

void update_window_show(win::HANDLE control, bool visible) {
    if (control != nullptr && installed.show != nullptr)
        installed.show(control, visible);
}

void update_window_enable_exit(bool enabled) {
    if (installed.enable_exit != nullptr)
        installed.enable_exit(enabled);
}

void update_window_enable_close(bool enabled) {
    if (installed.enable_close != nullptr)
        installed.enable_close(enabled);
}

void update_window_close_main_window() {
    if (installed.close_main_window != nullptr)
        installed.close_main_window();
}

void update_window_refresh_exit_controls() {
    if (installed.refresh_exit_controls != nullptr)
        installed.refresh_exit_controls();
}
