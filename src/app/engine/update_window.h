#pragma once
// What the update threads ask of the main window: texts and fonts of labels, the
// progress bar, showing and hiding controls, the Exit button, the Close command of
// the system menu, and closing the window. The main window installs its operations
// when it exists; until then, in a silent run, and for a control the record does not
// have (an empty handle), every call does nothing.
//
// The update threads call these from their own threads: an installed operation sends
// to controls the main thread owns (cross-thread sends), and must never be called
// while the application mutex is held.
#include <cstdint>

#include "win/types.h"

struct update_window_ops {
    void (*set_font)(win::HANDLE control, win::HANDLE font);      // WM_SETFONT, redraw
    void (*set_text)(win::HANDLE control, const char* text);      // SetWindowTextA
    void (*set_bar_position)(win::HANDLE bar, uint32_t position); // PBM_SETPOS, 0 to 100
    void (*set_bar_red)(win::HANDLE bar);            // PBM_SETBARCOLOR with RGB(255, 0, 0)
    void (*show)(win::HANDLE control, bool visible); // ShowWindow SW_SHOW / SW_HIDE
    void (*enable_exit)(bool enabled);               // EnableWindow on the Exit button
    // EnableMenuItem on the system menu's SC_CLOSE: MF_ENABLED, or MF_GRAYED | MF_DISABLED.
    void (*enable_close)(bool enabled);
    void (*close_main_window)(); // SendMessageA(main window, WM_CLOSE, 0, 0), synchronous
    // Has the window's thread run update_exit_controls_refresh (a send to the main
    // window, synchronous), so that all changes of Exit and Close happen on that one
    // thread, in the order the requests come.
    void (*refresh_exit_controls)();
};

// The fonts of the rows (created with the main window): the normal font for the
// percent and operation texts, the bold font for the display name.
struct update_window_font_set {
    win::HANDLE normal;
    win::HANDLE bold;
};
extern update_window_font_set update_window_fonts;

// Installs the window's operations (null: back to none). Called on the main thread
// before any update thread starts; a null member stays a no-op.
void update_window_install(const update_window_ops* ops);

void update_window_set_font(win::HANDLE control, win::HANDLE font);
void update_window_set_text(win::HANDLE control, const char* text);
void update_window_set_bar_position(win::HANDLE bar, uint32_t position);
void update_window_set_bar_red(win::HANDLE bar);
void update_window_show(win::HANDLE control, bool visible);
void update_window_enable_exit(bool enabled);
void update_window_enable_close(bool enabled);
void update_window_close_main_window();
void update_window_refresh_exit_controls();
