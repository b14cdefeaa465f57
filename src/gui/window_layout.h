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
