// The window system on a real X display, through FLTK. It runs on the thread that owns
// the window, inside GetMessageA, and draws the model of the window system as Windows
// 10 draws such a window: the outer size CreateWindowExA asked for, the frame and the
// caption of window_system.h drawn by us (so the size is the same with or without a
// window manager), the controls at their client coordinates.
//
// Fonts: "Segoe UI" of cell height h (CreateFontA's positive height) is shown in
// Liberation Sans (fontconfig's sans when it is missing), whose widths come close to
// Segoe UI's, at Segoe UI's em for that cell height rounded down (h * 2048 / 2724), so
// a text never needs more room than the window system measured for it.
// Controls without a font use the bold face at 12, as the system font of a button.

// Ours first: Xlib's macros (None, Bool, Status) would rename what the simulator's
// headers declare.
#include "sim/window/text_metrics.h"
#include "sim/window/window_system.h"

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kvsim::window {
namespace {

// Set by Xlib's error handlers, on whatever thread called into Xlib (the presenter's):
// the display is lost. FLTK's own handlers end the process, in the middle of an update
// if one runs; ours let the window system carry on without the display.
std::atomic<bool> display_lost{false};

int on_io_error(Display*) {
    display_lost = true;
    return 0;
}

// Called instead of exit() once the I/O error handler has returned.
void on_io_error_exit(Display*, void*) {
    display_lost = true;
}

// The X window of the frame, once shown.
std::atomic<unsigned long> frame_xid{0};

// A request on the frame's window when another client has destroyed it. Other errors
// are FLTK's to live with, as its own handler does (it only warns).
int on_protocol_error(Display*, XErrorEvent* e) {
    if (e != nullptr && e->resourceid != 0 && e->resourceid == frame_xid)
        display_lost = true;
    return 0;
}

constexpr Fl_Font SANS = FL_FREE_FONT;
constexpr Fl_Font SANS_BOLD = FL_FREE_FONT + 1;

Fl_Color rgb(win::COLORREF c) {
    return fl_rgb_color(static_cast<uchar>(c & 0xFF), static_cast<uchar>((c >> 8) & 0xFF),
                        static_cast<uchar>((c >> 16) & 0xFF));
}

void set_font(const std::optional<FontInfo>& f) {
    if (!f) {
        fl_font(SANS_BOLD, 12);
        return;
    }
    TextFont t = text_font(f);
    int em = em_pixels(t.cell_height);
    fl_font(t.bold ? SANS_BOLD : SANS, em > 0 ? em : 12);
}

class Frame : public Fl_Double_Window {
  public:
    Frame(int x, int y, int w, int h) : Fl_Double_Window(x, y, w, h) {
        border(0);
        box(FL_NO_BOX);
    }
    Tree tree;

    void draw() override {
        const int W = w(), H = h();
        const int cx = FRAME_BORDER, cy = CAPTION_HEIGHT;
        // Frame and caption.
        fl_color(FL_WHITE);
        fl_rectf(0, 0, W, H);
        fl_color(rgb(0x7A7A7A));
        fl_rect(0, 0, W, H);
        draw_icon(8, 5);
        fl_color(FL_BLACK);
        fl_font(SANS, 12);
        fl_draw(tree.window.text.c_str(), 30, 0, W - 30 - 2 * CAPTION_BUTTON_WIDTH, cy,
                FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
        int close_x = W - 1 - CAPTION_BUTTON_WIDTH;
        int min_x = close_x - CAPTION_BUTTON_WIDTH;
        // Close box: an x, grey when the system menu's Close is greyed.
        fl_color(tree.close_enabled ? FL_BLACK : rgb(0xA0A0A0));
        int mx = close_x + CAPTION_BUTTON_WIDTH / 2, my = cy / 2;
        fl_line(mx - 5, my - 5, mx + 5, my + 5);
        fl_line(mx - 5, my + 5, mx + 5, my - 5);
        if (tree.window.style & win::WS_MINIMIZEBOX) {
            fl_color(FL_BLACK);
            int nx = min_x + CAPTION_BUTTON_WIDTH / 2;
            fl_line(nx - 5, my, nx + 5, my);
        }
        // Client area: COLOR_WINDOW; the scroll bar right of it, when there is one.
        const int cw = client_width(tree.window), ch = H - cy - FRAME_BORDER;
        if (cw < W - 2 * FRAME_BORDER)
            draw_scroll_bar(cx + cw, cy, ch);
        fl_push_clip(cx, cy, cw, ch);
        fl_color(FL_WHITE);
        fl_rectf(cx, cy, cw, ch);
        for (const Control& c : tree.children)
            if (c.visible)
                draw_control(c, cx + c.x, cy + c.y);
        fl_pop_clip();
    }

    int handle(int event) override {
        switch (event) {
        case FL_PUSH:
            if (Fl::event_y() < CAPTION_HEIGHT && Fl::event_x() < w() - 2 * CAPTION_BUTTON_WIDTH) {
                drag_x = Fl::event_x_root() - x();
                drag_y = Fl::event_y_root() - y();
                dragging = true;
            }
            return 1;
        case FL_DRAG:
            if (dragging)
                position(Fl::event_x_root() - drag_x, Fl::event_y_root() - drag_y);
            return 1;
        case FL_RELEASE:
            if (dragging) {
                dragging = false;
                return 1;
            }
            release(Fl::event_x(), Fl::event_y());
            return 1;
        default:
            return Fl_Double_Window::handle(event);
        }
    }

  private:
    int drag_x = 0, drag_y = 0;
    bool dragging = false;

    void release(int ex, int ey) {
        int close_x = w() - 1 - CAPTION_BUTTON_WIDTH;
        if (ey < CAPTION_HEIGHT) {
            if (ex >= close_x)
                press_close_box(); // the window system ignores it when Close is greyed
            else if (ex >= close_x - CAPTION_BUTTON_WIDTH)
                iconize();
            return;
        }
        int px = ex - FRAME_BORDER, py = ey - CAPTION_HEIGHT;
        if (px >= client_width(tree.window)) {
            scroll_click(py);
            return;
        }
        // Later controls lie above earlier ones, as Windows stacks siblings.
        for (auto it = tree.children.rbegin(); it != tree.children.rend(); ++it) {
            const Control& c = *it;
            if (!c.visible || px < c.x || py < c.y || px >= c.x + c.w || py >= c.y + c.h)
                continue;
            if (c.kind == Kind::Button)
                click(c.hwnd); // a disabled button ignores it on the window's thread
            return;
        }
    }

    // The thumb's top and height within the track between the two arrow buttons.
    void thumb(int ch, int* top, int* height) const {
        const Control& w = tree.window;
        const int track = ch - 2 * SCROLL_BAR_WIDTH;
        const int span = std::max(1, w.scroll_max - w.scroll_min + 1);
        *height = std::max(8, track * std::min(w.scroll_page, span) / span);
        const int travel = std::max(1, span - w.scroll_page);
        *top = SCROLL_BAR_WIDTH + (track - *height) * (w.scroll_pos - w.scroll_min) / travel;
    }

    void draw_scroll_bar(int x, int y, int ch) {
        fl_color(rgb(0xF0F0F0));
        fl_rectf(x, y, SCROLL_BAR_WIDTH, ch);
        fl_color(rgb(0x606060));
        const int mx = x + SCROLL_BAR_WIDTH / 2;
        fl_polygon(mx, y + 6, mx - 4, y + 10, mx + 4, y + 10);
        fl_polygon(mx, y + ch - 6, mx - 4, y + ch - 10, mx + 4, y + ch - 10);
        int top = 0, height = 0;
        thumb(ch, &top, &height);
        fl_color(rgb(0xC2C2C2));
        fl_rectf(x + 2, y + top, SCROLL_BAR_WIDTH - 4, height);
    }

    // As the bar answers a click: the arrows a line, the track beside the thumb a page.
    void scroll_click(int py) {
        const int ch = h() - CAPTION_HEIGHT - FRAME_BORDER;
        int top = 0, height = 0;
        thumb(ch, &top, &height);
        win::WORD request = py < SCROLL_BAR_WIDTH         ? win::SB_LINEUP
                            : py >= ch - SCROLL_BAR_WIDTH ? win::SB_LINEDOWN
                            : py < top                    ? win::SB_PAGEUP
                            : py >= top + height          ? win::SB_PAGEDOWN
                                                          : win::SB_THUMBPOSITION;
        if (request != win::SB_THUMBPOSITION)
            win::PostMessageA(tree.window.hwnd, win::WM_VSCROLL, win::MAKEWPARAM(request, 0), 0);
    }

    void draw_icon(int x, int y) {
        if (tree.has_app_icon) {
            // The application icon: a drive's face on the maker's blue.
            fl_color(rgb(0xB0620F));
            fl_rectf(x, y, 16, 16);
            fl_color(FL_WHITE);
            fl_rectf(x + 3, y + 4, 10, 8);
            fl_color(rgb(0xB0620F));
            fl_rectf(x + 5, y + 9, 2, 2);
        } else {
            fl_color(rgb(0x808080));
            fl_rect(x, y, 16, 16);
        }
    }

    // As Windows draws a left-aligned static: words wrapped within the control's width
    // with the window system's rule, one line per cell height of the font, clipped to
    // the control. The widths are those of the face drawn.
    void draw_static_text(const Control& c, int x, int y) {
        fl_color(rgb(c.text_color));
        set_font(c.font);
        const int line_height = text_font(c.font).cell_height;
        auto lines = wrap_lines(c.text, c.w, [](std::string_view s) {
            return static_cast<int>(fl_width(s.data(), static_cast<int>(s.size())) + 0.5);
        });
        fl_push_clip(x, y, c.w, c.h);
        // The face's ascent from the top of the cell, its descent and leading below.
        const int baseline = line_height - fl_descent() - (line_height - fl_height()) / 2;
        int top = y;
        for (const std::string& l : lines) {
            if (top >= y + c.h)
                break;
            fl_draw(l.c_str(), static_cast<int>(l.size()), x, top + baseline);
            top += line_height;
        }
        fl_pop_clip();
    }

    void draw_control(const Control& c, int x, int y) {
        switch (c.kind) {
        case Kind::Static:
            if (!c.hollow_brush) {
                fl_color(rgb(c.bk_color));
                fl_rectf(x, y, c.w, c.h);
            }
            draw_static_text(c, x, y);
            break;
        case Kind::Button:
            fl_color(rgb(c.enabled ? 0xE1E1E1 : 0xCCCCCC));
            fl_rectf(x, y, c.w, c.h);
            fl_color(rgb(c.enabled ? 0xADADAD : 0xBFBFBF));
            fl_rect(x, y, c.w, c.h);
            fl_color(c.enabled ? FL_BLACK : rgb(0x838383));
            set_font(c.font);
            fl_draw(c.text.c_str(), x, y, c.w, c.h, FL_ALIGN_CENTER | FL_ALIGN_CLIP);
            break;
        case Kind::Progress: {
            fl_color(rgb(0xE6E6E6));
            fl_rectf(x, y, c.w, c.h);
            fl_color(rgb(0xBCBCBC));
            fl_rect(x, y, c.w, c.h);
            int span = c.range_max - c.range_min;
            int fill = span > 0 ? (c.pos - c.range_min) * (c.w - 2) / span : 0;
            fl_color(c.bar_color == win::CLR_DEFAULT ? rgb(0x25B006) : rgb(c.bar_color));
            if (fill > 0)
                fl_rectf(x + 1, y + 1, fill, c.h - 2);
            break;
        }
        case Kind::Top:
            break;
        }
    }
};

class FltkPresenter : public Presenter {
  public:
    explicit FltkPresenter(const Tree& t)
        : frame(new Frame(t.window.x, t.window.y, t.window.w, t.window.h)) {
        title = t.window.text;
        frame->label(title.c_str());
        frame->tree = t;
        frame->end();
        frame->show();
        frame_xid = fl_xid(frame);
        seen = generation();
    }
    ~FltkPresenter() override {
        if (display_lost)
            return; // nothing to take down on a display that is gone
        frame->hide();
        delete frame;
        Fl::check();
    }

    bool lost() const override { return display_lost; }

    void pump(double seconds) override {
        if (display_lost)
            return;
        Fl::wait(seconds);
        if (display_lost)
            return;
        uint64_t now = generation();
        if (now == seen || gone)
            return;
        seen = now;
        if (auto t = main_window()) {
            frame->tree = *t;
            frame->redraw();
            Fl::flush();
        }
    }

    void window_destroyed() override {
        gone = true;
        if (display_lost)
            return;
        frame->hide();
        Fl::check();
    }

  private:
    Frame* frame;
    std::string title;
    uint64_t seen = 0;
    bool gone = false;
};

} // namespace

std::unique_ptr<Presenter> make_presenter() {
    const char* display = std::getenv("DISPLAY");
    const char* choice = std::getenv("KVSIM_PRESENTER");
    if (display == nullptr || display[0] == '\0' ||
        (choice != nullptr && std::string(choice) == "none"))
        return nullptr;
    auto t = main_window();
    if (!t)
        return nullptr;
    // FLTK ends the process when it cannot open the display itself; ask X first.
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) {
        std::fprintf(stderr, "kvsim: cannot open display %s; the window runs headless\n", display);
        return nullptr;
    }
    fl_open_display(d);
    // After FLTK's: fl_open_display sets its own.
    display_lost = false;
    XSetIOErrorHandler(on_io_error);
    XSetIOErrorExitHandler(d, on_io_error_exit, nullptr);
    XSetErrorHandler(on_protocol_error);
    // Xft names: a leading blank is the plain face, B the bold one.
    Fl::set_font(SANS, " Liberation Sans");
    Fl::set_font(SANS_BOLD, "BLiberation Sans");
    return std::make_unique<FltkPresenter>(*t);
}

} // namespace kvsim::window
