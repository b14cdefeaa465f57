#pragma once
// The simulated window system: windows and controls with their geometry, texts,
// fonts, colours and states, one message queue per thread that owns windows, and
// cross-thread sends carried out by the owner's message loop, as on Windows.
//
// Frame metrics, fixed once for the window system and the presenter alike (Windows 10
// at 96 dpi, a fixed-size captioned window): CreateWindowExA's size is the outer size;
// the frame is 3 pixels left, right and bottom; the caption band, top border included,
// is 26 pixels. The client area of a 530 x H window is therefore 524 x (H - 29), and
// controls sit at their client coordinates inside it.
//
// This header is the simulator's own: the inspection interface tests and the presenter
// use, and the machine file's "window" settings. It is no part of the win surface.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/drives/drive.h"
#include "win/window.h"

namespace kvsim::window {

constexpr int FRAME_BORDER = 3;
constexpr int CAPTION_HEIGHT = 26; // caption band including the top border
constexpr int CAPTION_BUTTON_WIDTH = 46;
constexpr int SCROLL_BAR_WIDTH = 17; // a WS_VSCROLL window's bar, right of its client area

// The machine file's "window" object.
struct Settings {
    bool fail_register_class = false;         // RegisterClassExA fails (ERROR_NOT_ENOUGH_MEMORY)
    bool fail_create_window = false;          // CreateWindowExA of a top-level window fails
    std::string user;                         // scripted user file; empty: the default user
    static Settings from_json(const json& j); // throws MachineError

    // The screen's work area (SPI_GETWORKAREA).
    int work_width = 1920, work_height = 1040;
};
// Set by the machine loader; the window system reads it on first use.
void configure(const Settings& settings);

enum class Kind { Top, Static, Button, Progress };

struct FontInfo {
    int height = 0;
    int weight = 0;
    std::string face;
};

// A snapshot of one window or control.
struct Control {
    win::HWND hwnd = nullptr;
    Kind kind = Kind::Static;
    std::string class_name;
    std::string text;
    int id = 0;
    int x = 0, y = 0, w = 0, h = 0; // client coordinates of the parent; outer for a top window
    win::DWORD style = 0;
    bool visible = false;
    bool enabled = true;
    std::optional<FontInfo> font;
    // What the parent answered to WM_CTLCOLORSTATIC when the static was last painted.
    bool painted = false;
    win::COLORREF text_color = 0x000000;
    win::COLORREF bk_color = 0xFFFFFF;
    bool hollow_brush = false;
    // Progress bars.
    int range_min = 0, range_max = 100, pos = 0;
    win::COLORREF bar_color = win::CLR_DEFAULT;
    // A window's vertical scroll bar (WS_VSCROLL): range, page and position.
    int scroll_min = 0, scroll_max = 0, scroll_page = 0, scroll_pos = 0;
    // Every text the control has had, in order (repeats in a row kept once).
    std::vector<std::string> history;
};

struct Tree {
    Control window;
    bool close_enabled = true; // the system menu's Close
    bool has_app_icon = false; // the class's icon came from the executable
    std::vector<Control> children;
};

// The first top-level window that still exists.
std::optional<Tree> main_window();
// The tree as text, one line per window or control (documented in docs/window-system.md).
std::string dump();
std::string dump(const Tree& tree);
// The same tree with, under each shown static, the extent of the text it draws and
// each of its lines, as the built-in text metrics lay them out (docs/window-system.md).
std::string dump_drawn();
std::string dump_drawn(const Tree& tree);
// Changes on every change of any window; waiters use it with wait_for_change.
uint64_t generation();
// Blocks until the generation differs from `seen` or `ms` milliseconds have passed.
void wait_for_change(uint64_t seen, int ms);

// Input as a user gives it. Both post to the owner's queue; the owner's loop decides
// (a disabled or hidden button ignores the click, a greyed Close the close box).
bool click(win::HWND control);
bool press_close_box();
// A WM_VSCROLL request (SB_LINEDOWN, SB_BOTTOM, ...) sent to the main window, as its
// scroll bar sends it; from another thread it returns once the window has scrolled.
bool scroll(win::WORD request);
// The client area's width: the outer width less the frame, and the bar when there is one.
int client_width(const Control& window);
// While on, the window's thread carries out no sends of other threads, as a window
// busy elsewhere: update threads block at their next window call.
void hold_sends(bool on);
// Sends of other threads waiting for any window's thread to carry them out.
int pending_sends();

// The instance handle of the executable; its resources hold the application icon
// under id 32512.
win::HINSTANCE module_instance();

// Threads started through CreateThread that still run (the default user waits for
// them before it presses Exit).
void thread_started();
void thread_ended();
int live_threads();
// At the process's end: waits up to `ms` milliseconds for those threads, so that none
// still logs or touches a drive while the process takes itself down.
void wait_for_threads(int ms);

// Test support: forget every window, class and queue (no thread may own windows).
void reset_for_tests();

// What the presenter needs from the window system, and what it offers.
class Presenter {
  public:
    virtual ~Presenter() = default;
    // Runs the display's events for at most `seconds`, then redraws what changed.
    virtual void pump(double seconds) = 0;
    virtual void window_destroyed() = 0;
    // The display went away (its connection broke, or the window was destroyed from
    // outside): the presenter draws no more, and the window system runs on headless.
    virtual bool lost() const = 0;
};
// A real window when DISPLAY names a display that can be opened; else nothing.
std::unique_ptr<Presenter> make_presenter();

} // namespace kvsim::window
