#pragma once
// The main window of a window run: one row per listed device, the Exit button and the
// notice line, laid out once when the window is first shown.
#include <cstdint>

// The engine and the update threads reach the window only through the operations of
// app/engine/update_window.h; an include from below would otherwise build unnoticed.
#ifndef KV_LINKS_GUI
#error "gui/ is for the programs that link kv_gui; app reaches it through engine/update_window.h"
#endif

#include "win/window.h"

// The Exit button's control id. Start buttons carry their record number, except that
// record numbers from 99 on are moved up by one so that no Start button ever shares
// the Exit button's id.
constexpr win::WORD GUI_EXIT_ID = 99;
win::WORD gui_start_button_id(uint32_t record);
// The record a Start button's id stands for; false when the id is no Start button of
// the `count` records.
bool gui_record_of_start_button(win::WORD id, uint32_t count, uint32_t* record);

// The notice line under the Exit button.
extern const char GUI_NOTICE_TEXT[];

struct gui_font_set {
    win::HFONT normal;
    win::HFONT bold;
    win::HFONT small;
};
extern gui_font_set gui_fonts;

// Run sequence, fonts stage: the three fonts, also handed to the update threads.
void gui_create_fonts();
// Run sequence, window stage: registers the class, creates the window, shows and
// updates it, and runs the message loop until the window is gone. Returns one of the
// RUN_WINDOW_* results of app/run.h.
int gui_run_main_window(const char* title, uint32_t height, int show_command);

// The window's handles once it is laid out (tests look at them).
struct gui_window_state {
    win::HWND main;
    win::HWND exit_button;
    win::HMENU system_menu;
    win::HWND headline;
    win::HWND backup_notice;
    bool laid_out;
};
extern gui_window_state gui_window;

// The window procedure (tests drive it through the window system).
win::LRESULT gui_main_window_proc(win::HWND hwnd, win::UINT msg, win::WPARAM wparam,
                                  win::LPARAM lparam);
