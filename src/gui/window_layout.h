#pragma once
// Where the main window's controls go. The window's layout is fixed in pixels for
// texts of one length in one font; a text that needs more room than its place gives
// it (a longer model or revision, another font than Segoe UI) is measured, gets the
// width the client area leaves it and the height it needs, and what lies below moves
// down, growing the window. When every text fits, the fixed layout stands as it is.
#include <cstdint>
#include <functional>
#include <vector>

#include "win/window.h"

enum class gui_control {
    headline,
    backup_notice,
    display_name,
    operation,
    percent,
    start,
    bar,
    exit,
    notice,
};

struct gui_box {
    int x, y, w, h;
};

struct gui_placed {
    gui_control control;
    uint32_t record;  // the row's record; 0 for the window's own controls
    const char* text; // a static's or button's text; nullptr for a bar
    win::HFONT font;  // a static's font; nullptr for buttons and bars
    gui_box box;
};

struct gui_layout {
    std::vector<gui_placed> controls; // in creation order
    int height;                       // the window's outer height
};

// The window's client area: 3 pixels of frame left, right and bottom, 26 of caption.
constexpr int GUI_FRAME_WIDTH = 6;
constexpr int GUI_FRAME_HEIGHT = 29;

// The fixed layout of this run's window (edition, rows, texts) at outer height `height`.
gui_layout gui_fixed_layout(int height);

// The size a text takes in `font` when broken into lines `width` pixels wide.
using gui_text_size = std::function<gui_box(const char* text, win::HFONT font, int width)>;
// Moves and grows the statics whose texts do not fit, and everything below them; the
// window grows by as much as the last control moved.
void gui_fit_texts(gui_layout& layout, int client_width, const gui_text_size& measure);
// DrawTextA's measure with DT_CALCRECT | DT_WORDBREAK on a screen device context.
gui_box gui_measure_text(const char* text, win::HFONT font, int width);

// A window taller than the screen's work area: it gets the work area's height and a
// vertical scroll bar, and the whole client area (the rows, Exit and the notice line)
// scrolls under it, so scrolling to the bottom always reaches Exit. `scroll_height` is
// the laid-out client height, 0 when the window fits and has no scroll bar.
struct gui_window_frame {
    int x, y;          // where the window goes (CW_USEDEFAULT when it fits)
    int height;        // its outer height
    win::DWORD style;  // WS_VSCROLL added when it scrolls
    int scroll_height; // the height of what scrolls
};
// Lays the window out with the measured texts and fits it to the work area.
gui_window_frame gui_plan_window(gui_layout& layout, int fixed_height, int width, win::DWORD style);
// The scroll bar's range and page, once the window is there.
void gui_set_up_scrolling(win::HWND hwnd, const gui_window_frame& frame);
// WM_VSCROLL: moves the client area by the request.
void gui_on_vscroll(win::HWND hwnd, win::WPARAM wparam);
