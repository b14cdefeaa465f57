// The simulated window system behind the win window calls. One lock guards the whole
// model; window procedures are always called without it, on the thread that owns the
// window, because they call back into the window system.
#include "sim/window/window_system.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

#include "sim/window/text_metrics.h"
#include "sim/window/user.h"
#include "win/base.h"

namespace kvsim::window {
namespace {

using namespace win;

// Messages the window system sends itself so that the owner carries out calls made
// on other threads (ShowWindow and EnableWindow from an update thread).
constexpr UINT KV_SHOW = 0x7FF0;
// call_proc catches both numbers before it looks up a procedure, so no window procedure ever sees
// them. The show command or the enable flag travels in WPARAM.
constexpr UINT KV_ENABLE = 0x7FF1;

// The model of one window, top-level or control, kept by value in System::windows under System::m.
// A pointer to it holds until its map entry is erased, so code that gave up the lock has to look
// the window up again.
struct Window {
    Kind kind = Kind::Top;
    std::string class_name;
    // Stays null for the three control classes, which call_proc routes to control_proc instead.
    WNDPROC proc = nullptr;
    std::string text;
    DWORD style = 0;
    int x = 0, y = 0, w = 0, h = 0;
    // 0 for a window created without WS_CHILD; otherwise the handle whose children list holds this
    // window.
    uintptr_t parent = 0;
    int id = 0;
    // The creating thread. Its queue takes the window's posts and sends, and calls from other
    // threads are handed over to it.
    std::thread::id owner;
    HFONT font = nullptr;
    bool visible = false;
    bool enabled = true;
    // Read by paint_pending, for statics. It is cleared before the parent is asked for colours, so
    // a change made during that call marks the static again.
    bool dirty = true;
    // Stays true after the first paint; until then dump prints "unpainted" instead of a colour
    // that nobody has chosen.
    bool painted = false;
    COLORREF text_color = 0x000000, bk_color = 0xFFFFFF;
    bool hollow = false;
    int range_min = 0, range_max = 100, pos = 0;
    COLORREF bar = CLR_DEFAULT;
    int scroll_min = 0, scroll_max = 0, scroll_page = 0, scroll_pos = 0;
    uintptr_t menu = 0; // system menu handle, once asked for
    // MF_ENABLED is 0, so a nonzero value means Close is greyed or disabled.
    UINT close_state = MF_ENABLED;
    bool app_icon = false;
    std::vector<uintptr_t> children;
    std::vector<std::string> history; // every text the window has had, in order
};

// A window that takes text after text for hours would grow this without end.
constexpr size_t HISTORY_LIMIT = 4096;

// A text equal to the last one is skipped: setting A, A, B, A leaves A, B, A. Once 4096 entries
// are held, later texts are not recorded and the earliest ones stay.
void remember(Window& w) {
    if (w.history.size() < HISTORY_LIMIT && (w.history.empty() || w.history.back() != w.text))
        w.history.push_back(w.text);
}

struct ClassInfo {
    WNDPROC proc = nullptr;
    bool app_icon = false;
};

// One call that crosses threads. The waiting sender and the owner's queue share it, so it outlives
// its removal from the queue. A result left at 0 is what the sender gets when the window is
// destroyed before the call runs.
struct Sent {
    HWND hwnd;
    UINT msg;
    WPARAM w;
    LPARAM l;
    LRESULT result = 0;
    bool done = false;
};

// The quit request is a flag and not a posted message, so GetMessageA can hand out the posts first
// and report WM_QUIT after them.
struct Queue {
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<Sent>> sent;
    bool quit = false;
    int quit_code = 0;
};

// Lives from GetDC to ReleaseDC, or for the length of one WM_CTLCOLORSTATIC call. The starting
// values are black text on white.
struct Dc {
    COLORREF text = 0x000000;
    COLORREF bk = 0xFFFFFF;
    uintptr_t font = 0; // 0: the system font
};

// Handle ranges: windows, GDI objects and menus never share a value.
constexpr uintptr_t WINDOW_BASE = 0x00010000;
// Window handles grow by 4 from 0x00010000, which leaves room for 507904 of them before this range
// begins.
constexpr uintptr_t GDI_BASE = 0x00200000;
// Stock object i has the handle STOCK_BASE + i, so the handle can be worked out and compared
// without a table.
constexpr uintptr_t STOCK_BASE = 0x00300000;
constexpr uintptr_t MENU_BASE = 0x00400000;
constexpr uintptr_t DC_BASE = 0x00500000;
constexpr uintptr_t APP_ICON = 0x00600001;
constexpr uintptr_t SYSTEM_ICON = 0x00600002;
constexpr uintptr_t ARROW_CURSOR = 0x00600003;
constexpr uintptr_t MODULE = 0x00400000 + 0x1000000; // the image base of a 32-bit exe, shifted

// The state that every thread shares, guarded by m. The one condition variable serves new posts,
// new sends, finished sends and model changes alike, so wakers use notify_all and each waiter
// checks its own condition again.
struct System {
    std::mutex m;
    std::condition_variable_any cv;
    Settings settings;
    std::map<std::string, ClassInfo> classes; // by lower-case name
    std::map<uintptr_t, Window> windows;
    // Destroyed windows keep their entry here, so a reader has to look each handle up in windows
    // and skip those that are gone.
    std::vector<uintptr_t> order; // creation order of top-level windows
    // An entry appears on first access by thread id. References into a std::map survive later
    // insertions, so a Queue& stays good while other threads add theirs.
    std::map<std::thread::id, Queue> queues;
    std::map<uintptr_t, FontInfo> fonts;
    std::map<uintptr_t, Dc> dcs;
    uintptr_t next_window = WINDOW_BASE;
    uintptr_t next_gdi = GDI_BASE;
    uintptr_t next_menu = MENU_BASE;
    uintptr_t next_dc = DC_BASE;
    ATOM next_atom = 0xC000;
    // Counts changes to the model. Posting or queueing a message wakes waiters without raising it,
    // so it tells real changes from mere traffic.
    uint64_t generation = 0;
    // Null in a headless run, and again after presenter_lost has moved it away.
    std::unique_ptr<Presenter> presenter;
    std::thread::id presenter_thread;
    // Set by the first GetMessageA call whose thread has a visible top-level window, so the user
    // and the presenter start once.
    bool user_started = false;
    bool held = false; // the window's thread takes no sends from other threads
};

System& sys() {
    static System* s = new System; // lives to the process's end: threads may still send
    return *s;
}

std::atomic<int> live_thread_count{0};

uintptr_t key(HWND h) {
    return reinterpret_cast<uintptr_t>(h);
}
HWND hwnd_of(uintptr_t k) {
    return reinterpret_cast<HWND>(k);
}

// Changes ASCII letters alone, so the result does not depend on the locale. Class names are stored
// and looked up in this form, which makes "BUTTON" and "Button" the same class.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The caller holds the lock: generation is a plain integer, and a waiter must not miss the step
// between its check and its sleep.
void changed(System& s) {
    ++s.generation;
    s.cv.notify_all();
}

// The caller holds the lock for as long as it uses the pointer. A null or stale handle simply is
// not in the map and gives nullptr.
Window* find(System& s, HWND h) {
    auto it = s.windows.find(key(h));
    return it == s.windows.end() ? nullptr : &it->second;
}

LRESULT call_proc(HWND hwnd, UINT msg, WPARAM w, LPARAM l);

// Carries out the messages other threads sent to this thread's windows.
bool run_one_sent(std::unique_lock<std::mutex>& lk) {
    // The lock comes in held and is held again on return, but it is released while the procedure
    // runs. Whatever the caller read from the model before may have changed by then.
    System& s = sys();
    Queue& q = s.queues[std::this_thread::get_id()];
    if (q.sent.empty() || s.held)
        return false;
    // Taken off the queue before the lock goes, so a procedure that itself sends and waits does
    // not run the same message a second time.
    std::shared_ptr<Sent> m = q.sent.front();
    q.sent.pop_front();
    lk.unlock();
    LRESULT r = call_proc(m->hwnd, m->msg, m->w, m->l);
    lk.lock();
    // The result is stored before done, both under the lock, so a sender that sees done also sees
    // the result.
    m->result = r;
    m->done = true;
    s.cv.notify_all();
    return true;
}

// On the owner's thread this is a plain call. From another thread the message is queued and the
// caller blocks until the owner has run it or the window is destroyed. Pointers passed in l
// therefore stay valid throughout.
LRESULT send(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    System& s = sys();
    std::unique_lock<std::mutex> lk(s.m);
    Window* win = find(s, hwnd);
    if (win == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // The lock is given up first because the procedure calls back into functions that take it, and
    // std::mutex cannot be locked twice by one thread.
    if (win->owner == std::this_thread::get_id()) {
        lk.unlock();
        return call_proc(hwnd, msg, w, l);
    }
    auto m = std::make_shared<Sent>(Sent{hwnd, msg, w, l});
    s.queues[win->owner].sent.push_back(m);
    s.cv.notify_all();
    // A thread that waits for its send still answers the sends made to its own windows.
    while (!m->done) {
        // Going back to the loop condition matters: the lock was released meanwhile, so this
        // thread's own send may already be done and its wake-up gone by.
        if (run_one_sent(lk))
            continue;
        s.cv.wait(lk);
    }
    return m->result;
}

// Paints the dirty statics of this thread's windows: each asks its parent for its
// colours with WM_CTLCOLORSTATIC, as a static does in its WM_PAINT.
void paint_pending(HWND only_parent = nullptr) {
    // Works in two passes: the statics are picked under the lock, then each parent is asked
    // without it, because the parent's procedure may create, change or destroy windows. A null
    // only_parent means the statics of every parent.
    System& s = sys();
    std::vector<std::pair<uintptr_t, uintptr_t>> todo; // static, parent
    {
        std::lock_guard<std::mutex> g(s.m);
        auto me = std::this_thread::get_id();
        for (auto& [k, w] : s.windows) {
            // A hidden static keeps its dirty mark and is painted on a later pass, once it is
            // visible.
            if (w.kind != Kind::Static || !w.dirty || !w.visible || w.owner != me)
                continue;
            if (only_parent != nullptr && w.parent != key(only_parent))
                continue;
            w.dirty = false;
            todo.emplace_back(k, w.parent);
        }
    }
    for (auto [stat, parent] : todo) {
        uintptr_t dc;
        {
            std::lock_guard<std::mutex> g(s.m);
            // A fresh device context for each static, so colours set for one do not leak into the
            // next, and a parent that sets none leaves black on white.
            dc = s.next_dc++;
            s.dcs[dc] = Dc{};
        }
        LRESULT brush = 0;
        if (parent != 0)
            brush = call_proc(hwnd_of(parent), WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                              static_cast<LPARAM>(stat));
        std::lock_guard<std::mutex> g(s.m);
        // The parent answered by calling SetTextColor and SetBkColor on this handle, so its choice
        // is read back from here. After the erase, a handle the parent kept no longer works.
        Dc d = s.dcs[dc];
        s.dcs.erase(dc);
        // Looked up again because the parent's handler may have destroyed the static.
        if (Window* w = find(s, hwnd_of(stat))) {
            w->painted = true;
            w->text_color = d.text;
            w->bk_color = d.bk;
            // The returned brush is compared with the handle GetStockObject gives for NULL_BRUSH,
            // index 5, which is 0x00300005.
            w->hollow = static_cast<uintptr_t>(brush) == STOCK_BASE + NULL_BRUSH;
            changed(s);
        }
    }
}

// Runs on the owner's thread, either directly from ShowWindow or through KV_SHOW. Any command
// other than SW_HIDE counts as showing. The result is the earlier visibility, not success.
BOOL show_local(HWND hwnd, int cmd) {
    System& s = sys();
    bool was_visible, now_visible = cmd != SW_HIDE;
    {
        std::lock_guard<std::mutex> g(s.m);
        Window* w = find(s, hwnd);
        if (w == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        was_visible = w->visible;
    }
    // Showing a visible window or hiding a hidden one sends no message and does not count as a
    // change.
    if (was_visible != now_visible) {
        // Windows tells the window before it changes on screen.
        call_proc(hwnd, WM_SHOWWINDOW, now_visible ? TRUE : FALSE, 0);
        std::lock_guard<std::mutex> g(s.m);
        // The WM_SHOWWINDOW handler ran without the lock and may have destroyed the window. The
        // visible flag and the WS_VISIBLE style bit are set together so that snapshots agree with
        // themselves.
        if (Window* w = find(s, hwnd)) {
            w->visible = now_visible;
            w->dirty = true;
            if (now_visible)
                w->style |= WS_VISIBLE;
            else
                w->style &= ~WS_VISIBLE;
            changed(s);
        }
    }
    return was_visible ? TRUE : FALSE;
}

// Unlike show_local, this changes the state first and sends WM_ENABLE afterwards, so the handler
// already finds the new state. The result says whether the window was disabled before.
BOOL enable_local(HWND hwnd, BOOL enable) {
    System& s = sys();
    bool was_disabled;
    {
        std::lock_guard<std::mutex> g(s.m);
        Window* w = find(s, hwnd);
        if (w == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        was_disabled = !w->enabled;
        w->enabled = enable != FALSE;
        if (w->enabled)
            w->style &= ~WS_DISABLED;
        else
            w->style |= WS_DISABLED;
        w->dirty = true;
        changed(s);
    }
    // True when the state really flipped: disabled before and now enabled (both sides true), or
    // enabled before and now disabled (both sides false).
    if (was_disabled == (enable != FALSE))
        call_proc(hwnd, WM_ENABLE, enable != FALSE ? TRUE : FALSE, 0);
    return was_disabled ? TRUE : FALSE;
}

// The window procedures of the three control classes.
LRESULT control_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // The lock is held through the switch. The two ways out that call other code, the button click
    // and the default handling, release it first.
    System& s = sys();
    std::unique_lock<std::mutex> lk(s.m);
    Window* w = find(s, hwnd);
    if (w == nullptr)
        return 0;
    switch (msg) {
    case WM_SETTEXT:
        // The text is copied, so the sender's buffer is free again once the call returns. A null
        // pointer empties the text.
        w->text = lp != 0 ? reinterpret_cast<const char*>(lp) : "";
        remember(*w);
        w->dirty = true;
        changed(s);
        return TRUE;
    case WM_GETTEXT: {
        if (wp == 0 || lp == 0)
            return 0;
        // wp is the buffer size with its terminator: for "Status" and wp = 5, four characters are
        // copied, "Stat" is terminated, and 4 is returned.
        size_t n = std::min<size_t>(w->text.size(), wp - 1);
        std::memcpy(reinterpret_cast<char*>(lp), w->text.data(), n);
        reinterpret_cast<char*>(lp)[n] = '\0';
        return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH:
        return static_cast<LRESULT>(w->text.size());
    case WM_SETFONT:
        w->font = reinterpret_cast<HFONT>(wp);
        // The low word of lp is the sender's redraw flag; without it the font changes but the
        // static is not marked for painting.
        if (LOWORD(static_cast<UINT_PTR>(lp)) != 0)
            w->dirty = true;
        changed(s);
        return 0;
    case WM_LBUTTONUP: {
        // Checked when the click is delivered, not when it was posted, so a button disabled or
        // hidden in between ignores it.
        if (w->kind != Kind::Button || !w->visible || !w->enabled || w->parent == 0)
            return 0;
        Window* parent = find(s, hwnd_of(w->parent));
        // A disabled parent blocks its buttons even when they are enabled themselves.
        if (parent == nullptr || !parent->enabled)
            return 0;
        // Copied while the lock is held, because w may no longer point to a live window once it is
        // released.
        uintptr_t p = w->parent;
        WPARAM cmd = MAKEWPARAM(static_cast<WORD>(w->id), BN_CLICKED);
        lk.unlock();
        // A button tells its parent synchronously, as it does on Windows.
        send(hwnd_of(p), WM_COMMAND, cmd, static_cast<LPARAM>(key(hwnd)));
        return 0;
    }
    case PBM_SETRANGE: {
        if (w->kind != Kind::Progress)
            break;
        // The old range, minimum in the low word and maximum in the high word; it has to be packed
        // before the next lines overwrite it.
        LRESULT prev = MAKELPARAM(static_cast<WORD>(w->range_min), static_cast<WORD>(w->range_max));
        w->range_min = LOWORD(static_cast<UINT_PTR>(lp));
        w->range_max = HIWORD(static_cast<UINT_PTR>(lp));
        // The inner max keeps the bounds in order, which std::clamp requires. A reversed range of
        // 50 to 10 pins the position at 50.
        w->pos = std::clamp(w->pos, w->range_min, std::max(w->range_min, w->range_max));
        changed(s);
        return prev;
    }
    case PBM_SETPOS: {
        if (w->kind != Kind::Progress)
            break;
        LRESULT prev = w->pos;
        // Passing through intptr_t keeps the sign of a negative position. With a range of 0 to
        // 100, -5 becomes 0 and 150 becomes 100.
        w->pos = std::clamp(static_cast<int>(static_cast<intptr_t>(wp)), w->range_min,
                            std::max(w->range_min, w->range_max));
        changed(s);
        return prev;
    }
    case PBM_SETBARCOLOR: {
        if (w->kind != Kind::Progress)
            break;
        LRESULT prev = static_cast<LRESULT>(w->bar);
        w->bar = static_cast<COLORREF>(lp);
        changed(s);
        return prev;
    }
    default:
        break;
    }
    // Messages not handled above, and progress messages sent to another kind of control, end here.
    // DefWindowProcA takes the lock itself, so it must be free.
    lk.unlock();
    return DefWindowProcA(hwnd, msg, wp, lp);
}

// The one way into a procedure, for sent, posted and internal messages. It must be entered without
// the lock and on the owner's thread, since it does not check the thread itself. A window that is
// gone gives 0.
LRESULT call_proc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    if (msg == KV_SHOW)
        return show_local(hwnd, static_cast<int>(w));
    if (msg == KV_ENABLE)
        return enable_local(hwnd, static_cast<BOOL>(w));
    System& s = sys();
    WNDPROC proc = nullptr;
    {
        // The procedure pointer is copied under the lock and called after its release, so the
        // procedure is free to destroy its own window.
        std::lock_guard<std::mutex> g(s.m);
        Window* win = find(s, hwnd);
        if (win == nullptr)
            return 0;
        if (win->kind != Kind::Top)
            proc = nullptr;
        else
            proc = win->proc;
        // Below this point a null proc means a control, so a top-level window without a procedure
        // has to leave here.
        if (win->kind == Kind::Top && proc == nullptr)
            return 0;
    }
    if (proc == nullptr)
        return control_proc(hwnd, msg, w, l);
    return proc(hwnd, msg, w, l);
}

// Copies the window by value, so a Tree can be read without the lock while the model moves on. The
// caller holds the lock for the copy.
Control snapshot(const System& s, uintptr_t k, const Window& w) {
    Control c;
    c.hwnd = hwnd_of(k);
    c.kind = w.kind;
    c.class_name = w.class_name;
    c.text = w.text;
    c.id = w.id;
    c.x = w.x;
    c.y = w.y;
    c.w = w.w;
    c.h = w.h;
    c.style = w.style;
    c.visible = w.visible;
    c.enabled = w.enabled;
    if (w.font != nullptr) {
        // WM_SETFONT stores its handle unchecked. One that CreateFontA did not give out is not
        // found here, and the font stays unset, as for the system font.
        auto f = s.fonts.find(reinterpret_cast<uintptr_t>(w.font));
        if (f != s.fonts.end())
            c.font = f->second;
    }
    c.painted = w.painted;
    c.text_color = w.text_color;
    c.bk_color = w.bk_color;
    c.hollow_brush = w.hollow;
    c.range_min = w.range_min;
    c.range_max = w.range_max;
    c.pos = w.pos;
    c.bar_color = w.bar;
    c.scroll_min = w.scroll_min;
    c.scroll_max = w.scroll_max;
    c.scroll_page = w.scroll_page;
    c.scroll_pos = w.scroll_pos;
    c.history = w.history;
    return c;
}

// The user and the presenter come when the window's thread first looks at its queue
// with a window shown: the window is laid out and painted by then, and no update
// thread has had a window call carried out yet.
void start_presenter_and_user() {
    // GetMessageA calls this each time it is entered; until a window of the calling thread is
    // visible it does nothing and tries again on the next call.
    System& s = sys();
    {
        std::lock_guard<std::mutex> g(s.m);
        if (s.user_started)
            return;
        bool shown = false;
        for (uintptr_t k : s.order) {
            auto it = s.windows.find(k);
            if (it != s.windows.end() && it->second.visible &&
                it->second.owner == std::this_thread::get_id())
                shown = true;
        }
        if (!shown)
            return;
        // Set before the lock is released, so a second thread that gets here while the presenter
        // is being made returns at once.
        s.user_started = true;
    }
    auto presenter = make_presenter();
    const bool presented = presenter != nullptr;
    {
        std::lock_guard<std::mutex> g(s.m);
        s.presenter = std::move(presenter);
        // GetMessageA pumps the presenter, and DestroyWindow notifies it, on this thread alone.
        s.presenter_thread = std::this_thread::get_id();
    }
    user_start(s.settings.user, presented);
}

// The display is gone: the run goes on as a headless one, with the user it would have
// had there. The presenter is kept, not destroyed: its display connection is dead,
// and tearing its window down would talk to it.
void presenter_lost() {
    System& s = sys();
    {
        std::lock_guard<std::mutex> g(s.m);
        static std::vector<std::unique_ptr<Presenter>> abandoned;
        // The move leaves s.presenter null, so the next turn of GetMessageA sleeps on the
        // condition variable instead of pumping.
        abandoned.push_back(std::move(s.presenter));
        changed(s);
    }
    std::fprintf(stderr, "kvsim: the display went away; the window runs headless\n");
    user_display_lost(s.settings.user);
}

// Prints the COLORREF as a number, with blue in the high byte: pure red, 0x0000FF, reads "0000FF"
// and pure blue reads "FF0000".
std::string hex6(COLORREF c) {
    char b[16];
    std::snprintf(b, sizeof b, "%06X", static_cast<unsigned>(c & 0xFFFFFFFFu));
    return b;
}

// Puts a backslash before quotes and backslashes, so that the end of a text can be told in a dump
// line: a"b becomes "a\"b".
std::string quoted(const std::string& t) {
    std::string out = "\"";
    for (char c : t) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace

// Every field is optional and keeps its default when absent. An unknown name throws, so a misspelt
// setting does not pass unnoticed.
Settings Settings::from_json(const json& j) {
    if (!j.is_object())
        throw MachineError("window: must be an object");
    Settings s;
    for (auto& [k, v] : j.items()) {
        if (k == "fail_register_class" || k == "fail_create_window") {
            if (!v.is_boolean())
                throw MachineError("window." + k + ": must be true or false");
            (k == "fail_register_class" ? s.fail_register_class : s.fail_create_window) =
                v.get<bool>();
        } else if (k == "work_area") {
            // Exactly two members, both names present, leaves no room for an extra field. The type
            // is checked before the value is read: 1920.5, 0 and 65536 are all refused.
            if (!v.is_object() || v.size() != 2 || !v.contains("width") || !v.contains("height") ||
                !v["width"].is_number_integer() || !v["height"].is_number_integer() ||
                v["width"].get<int64_t>() < 1 || v["height"].get<int64_t>() < 1 ||
                v["width"].get<int64_t>() > 65535 || v["height"].get<int64_t>() > 65535)
                throw MachineError("window.work_area: must be {\"width\": W, \"height\": H}, "
                                   "each 1 to 65535 pixels");
            s.work_width = v["width"].get<int>();
            s.work_height = v["height"].get<int>();
        } else if (k == "user") {
            if (!v.is_string() || v.get<std::string>().empty())
                throw MachineError("window.user: must name a script file");
            s.user = v.get<std::string>();
        } else {
            throw MachineError("window: unknown field \"" + k + "\"");
        }
    }
    return s;
}

void configure(const Settings& settings) {
    std::lock_guard<std::mutex> g(sys().m);
    sys().settings = settings;
}

// The main window is the oldest top-level window still alive, hidden or not. The whole tree is
// copied under one lock, so the window and its children belong to the same moment.
std::optional<Tree> main_window() {
    System& s = sys();
    std::lock_guard<std::mutex> g(s.m);
    for (uintptr_t k : s.order) {
        auto it = s.windows.find(k);
        if (it == s.windows.end())
            continue;
        Tree t;
        t.window = snapshot(s, k, it->second);
        t.close_enabled = it->second.close_state == MF_ENABLED;
        t.has_app_icon = it->second.app_icon;
        for (uintptr_t c : it->second.children) {
            auto ci = s.windows.find(c);
            if (ci != s.windows.end())
                t.children.push_back(snapshot(s, c, ci->second));
        }
        return t;
    }
    return std::nullopt;
}

// Works on the copied tree and takes no lock. Children appear in creation order, one line each, so
// dumps of equal trees are equal text.
std::string dump(const Tree& t) {
    std::ostringstream o;
    const Control& w = t.window;
    o << "window " << quoted(w.text) << " class=" << w.class_name << " style=" << std::hex
      << std::uppercase;
    // width holds for the next output alone, which is the style on the line below: 0xCA0000 prints
    // as 00CA0000. The fill character stays but has no effect without a width.
    o.width(8);
    o.fill('0');
    o << w.style << std::dec << " rect=" << w.x << "," << w.y << "," << w.w << "x" << w.h
      << " client=" << client_width(w) << "x" << (w.h - CAPTION_HEIGHT - FRAME_BORDER)
      << (w.visible ? " visible" : " hidden") << " close=" << (t.close_enabled ? "on" : "greyed")
      << " icon=" << (t.has_app_icon ? "application" : "default");
    // The scroll values are printed as minimum..maximum/page, and only when the window has the
    // scroll bar style.
    if ((w.style & WS_VSCROLL) != 0)
        o << " vscroll=" << w.scroll_min << ".." << w.scroll_max << "/" << w.scroll_page
          << " pos=" << w.scroll_pos;
    o << "\n";
    for (const Control& c : t.children) {
        const char* kind = c.kind == Kind::Static   ? "static"
                           : c.kind == Kind::Button ? "button"
                                                    : "progress";
        o << "  " << kind << " id=" << c.id << " rect=" << c.x << "," << c.y << "," << c.w << "x"
          << c.h << (c.visible ? " visible" : " hidden") << (c.enabled ? " enabled" : " disabled");
        if (c.font)
            o << " font=" << quoted(c.font->face) << "/" << c.font->height << "/" << c.font->weight;
        else
            o << " font=system";
        if (c.kind == Kind::Static)
            o << " color=" << (c.painted ? hex6(c.text_color) : "unpainted");
        if (c.kind == Kind::Progress)
            o << " range=" << c.range_min << ".." << c.range_max << " pos=" << c.pos
              << " bar=" << (c.bar_color == CLR_DEFAULT ? "default" : hex6(c.bar_color));
        if (c.kind != Kind::Progress)
            o << " text=" << quoted(c.text);
        o << "\n";
    }
    return o.str();
}

std::string dump() {
    auto t = main_window();
    return t ? dump(*t) : std::string("no window\n");
}

// Builds on the plain dump and reads it back line by line: the first line is the window, then one
// line per child in the order of t.children. A change to the layout of dump has to keep that
// pairing.
std::string dump_drawn(const Tree& t) {
    std::istringstream plain(dump(t));
    std::ostringstream o;
    std::string line;
    std::getline(plain, line);
    o << line << "\n";
    auto rect = [](int x, int y, int w, int h) {
        return "rect=" + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(w) +
               "x" + std::to_string(h);
    };
    for (const Control& c : t.children) {
        std::getline(plain, line);
        o << line << "\n";
        DrawnText d = drawn_text(c);
        if (c.kind != Kind::Static || !c.visible)
            continue;
        o << "    drawn " << rect(d.x, d.y, d.w, d.h) << " lines=" << d.lines.size() << "\n";
        for (const DrawnLine& l : d.lines)
            o << "    line " << rect(l.x, l.y, l.w, l.h) << " text=" << quoted(l.text) << "\n";
    }
    return o.str();
}

std::string dump_drawn() {
    auto t = main_window();
    return t ? dump_drawn(*t) : std::string("no window\n");
}

// Read this before looking at the tree and pass it to wait_for_change afterwards. A change that
// falls between the two then ends the wait at once instead of being missed.
uint64_t generation() {
    std::lock_guard<std::mutex> g(sys().m);
    return sys().generation;
}

// Returns on a change or after ms milliseconds without saying which, so callers look at the model
// again.
void wait_for_change(uint64_t seen, int ms) {
    System& s = sys();
    std::unique_lock<std::mutex> lk(s.m);
    s.cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return s.generation != seen; });
}

// The click is posted, so true means that the control exists and the message is queued, not that
// the button took it. control_proc decides that later.
bool click(HWND control) {
    return PostMessageA(control, WM_LBUTTONUP, 0, 0) != FALSE;
}

// Sent, not posted: when this returns, the window has handled the request, unless it was destroyed
// first. While sends are held, a call from another thread waits.
bool scroll(WORD request) {
    auto t = main_window();
    if (!t)
        return false;
    SendMessageA(t->window.hwnd, WM_VSCROLL, MAKEWPARAM(request, 0), 0);
    return true;
}

// The outer width less the frame on both sides, and less the scroll bar when the style has one.
int client_width(const Control& w) {
    return w.w - 2 * FRAME_BORDER - ((w.style & WS_VSCROLL) != 0 ? SCROLL_BAR_WIDTH : 0);
}

// Takes the same path as a person's click: WM_SYSCOMMAND reaches the window procedure, and
// DefWindowProcA turns it into WM_CLOSE if Close is enabled.
bool press_close_box() {
    auto t = main_window();
    if (!t)
        return false;
    return PostMessageA(t->window.hwnd, WM_SYSCOMMAND, SC_CLOSE, 0) != FALSE;
}

// While held, sends from other threads pile up and their callers stay blocked; posts still get
// through. changed wakes the owner, so on release it runs what has gathered.
void hold_sends(bool on) {
    System& s = sys();
    std::lock_guard<std::mutex> g(s.m);
    s.held = on;
    changed(s);
}

// Counts sends still waiting in the queues. One that is being run has already left its queue and
// is not included.
int pending_sends() {
    System& s = sys();
    std::lock_guard<std::mutex> g(s.m);
    size_t n = 0;
    for (auto& [tid, q] : s.queues)
        n += q.sent.size();
    return static_cast<int>(n);
}

HINSTANCE module_instance() {
    return reinterpret_cast<HINSTANCE>(MODULE);
}

void thread_started() {
    live_thread_count.fetch_add(1);
}
void thread_ended() {
    // Lowered before waiters are woken, so that whoever looks after the wake-up finds the new
    // number.
    live_thread_count.fetch_sub(1);
    System& s = sys();
    std::lock_guard<std::mutex> g(s.m);
    changed(s);
}
int live_threads() {
    return live_thread_count.load();
}

// Counts rounds, not measured time: any change ends a round early, yet it still counts as 10. With
// ms = 25 there are at most three rounds.
void wait_for_threads(int ms) {
    for (int waited = 0; live_threads() != 0 && waited < ms; waited += 10)
        wait_for_change(generation(), 10);
}

// The user's thread is joined before the lock is taken, because it needs that lock to finish.
// Settings and handle counters are kept, so a handle from before the reset does not match a new
// window.
void reset_for_tests() {
    user_stop_and_join();
    System& s = sys();
    std::lock_guard<std::mutex> g(s.m);
    s.classes.clear();
    s.windows.clear();
    s.order.clear();
    s.queues.clear();
    s.fonts.clear();
    s.dcs.clear();
    s.presenter.reset();
    s.user_started = false;
    s.held = false;
    changed(s);
}

} // namespace kvsim::window

namespace win {

using kvsim::window::Kind;
using namespace kvsim::window;

// Bad arguments are reported before the configured failure, so fail_register_class affects
// well-formed calls alone.
ATOM RegisterClassExA(const WNDCLASSEXA* wc) {
    System& s = sys();
    std::lock_guard<std::mutex> g(s.m);
    if (wc == nullptr || wc->cbSize != WNDCLASSEXA_SIZE || wc->lpfnWndProc == nullptr ||
        wc->lpszClassName == nullptr ||
        IS_INTRESOURCE(reinterpret_cast<UINT_PTR>(wc->lpszClassName))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (s.settings.fail_register_class) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    std::string name = lower(wc->lpszClassName);
    // The built-in control names are refused like names already registered; otherwise
    // CreateWindowExA would pick the control and the new class could not be reached.
    if (name == "static" || name == "button" || name == "msctls_progress32" ||
        s.classes.count(name) != 0) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    ClassInfo ci;
    ci.proc = wc->lpfnWndProc;
    // Recognises the handle LoadIconA returns for the program's own icon; any other icon counts as
    // the default one.
    ci.app_icon = reinterpret_cast<uintptr_t>(wc->hIcon) == APP_ICON;
    s.classes[name] = ci;
    return s.next_atom++;
}

// The window is put together in a local and enters the map at the end, so each failure return
// leaves the model as it was. No message is sent during creation.
HWND CreateWindowExA(DWORD, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int X, int Y,
                     int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE, LPVOID) {
    System& s = sys();
    std::unique_lock<std::mutex> lk(s.m);
    if (lpClassName == nullptr || IS_INTRESOURCE(reinterpret_cast<UINT_PTR>(lpClassName))) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    Window w;
    std::string name = lower(lpClassName);
    if (name == "static") {
        w.kind = Kind::Static;
        w.class_name = "Static";
    } else if (name == "button") {
        w.kind = Kind::Button;
        w.class_name = "Button";
    } else if (name == "msctls_progress32") {
        w.kind = Kind::Progress;
        w.class_name = "msctls_progress32";
    } else {
        auto it = s.classes.find(name);
        if (it == s.classes.end()) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        w.kind = Kind::Top;
        w.class_name = lpClassName;
        w.proc = it->second.proc;
        w.app_icon = it->second.app_icon;
    }
    bool child = (dwStyle & WS_CHILD) != 0;
    if (child) {
        Window* p = find(s, hWndParent);
        if (p == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        w.parent = key(hWndParent);
        // For a child, hMenu carries the control id. It is cut to 16 bits because WM_COMMAND has
        // one word for it.
        w.id = static_cast<int>(reinterpret_cast<uintptr_t>(hMenu) & 0xFFFF);
    } else {
        // Without WS_CHILD the class must be a registered one, and menu bars are not supported.
        if (w.kind != Kind::Top || hMenu != nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        if (s.settings.fail_create_window) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
    }
    // Where Windows would cascade a new top-level window.
    w.x = X == CW_USEDEFAULT ? 26 : X;
    // CW_USEDEFAULT in X decides both coordinates and Y is then ignored; nWidth does the same for
    // the height below.
    w.y = X == CW_USEDEFAULT ? 26 : Y;
    w.w = nWidth == CW_USEDEFAULT ? 640 : nWidth;
    w.h = nWidth == CW_USEDEFAULT ? 480 : nHeight;
    w.style = dwStyle & ~WS_VISIBLE;
    w.text = lpWindowName != nullptr ? lpWindowName : "";
    w.owner = std::this_thread::get_id();
    remember(w);
    w.enabled = (dwStyle & WS_DISABLED) == 0;
    // A window created visible shows without a WM_SHOWWINDOW, as on Windows.
    w.visible = (dwStyle & WS_VISIBLE) != 0;
    if (w.visible)
        w.style |= WS_VISIBLE;
    s.queues[w.owner]; // the thread now owns a window, so it has a queue
    uintptr_t k = s.next_window;
    // Handles go 0x10000, 0x10004, 0x10008 and are not reused, so a stale handle does not come to
    // mean another window.
    s.next_window += 4;
    s.windows[k] = w;
    if (child)
        s.windows[w.parent].children.push_back(k);
    else
        s.order.push_back(k);
    changed(s);
    return hwnd_of(k);
}

BOOL ShowWindow(HWND hWnd, int nCmdShow) {
    System& s = sys();
    std::thread::id owner;
    {
        std::lock_guard<std::mutex> g(s.m);
        Window* w = find(s, hWnd);
        if (w == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        owner = w->owner;
    }
    // From another thread the call blocks until the owner has carried it out. If the window is
    // destroyed first, the result is FALSE.
    if (owner != std::this_thread::get_id())
        return static_cast<BOOL>(send(hWnd, KV_SHOW, static_cast<WPARAM>(nCmdShow), 0));
    return show_local(hWnd, nCmdShow);
}

BOOL UpdateWindow(HWND hWnd) {
    {
        std::lock_guard<std::mutex> g(sys().m);
        Window* w = find(sys(), hWnd);
        if (w == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        if (w->owner != std::this_thread::get_id())
            return TRUE; // its own thread paints it
    }
    // Paints the statics under this window before returning, without waiting for the message loop
    // to become idle.
    paint_pending(hWnd);
    return TRUE;
}

// Collects the window and its children under the lock, sends WM_DESTROY to each without it, then
// removes them under the lock again. The handles still work while the handlers run.
BOOL DestroyWindow(HWND hWnd) {
    System& s = sys();
    std::vector<uintptr_t> doomed;
    {
        std::lock_guard<std::mutex> g(s.m);
        Window* w = find(s, hWnd);
        if (w == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        if (w->owner != std::this_thread::get_id()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        doomed.push_back(key(hWnd));
        for (uintptr_t c : w->children)
            doomed.push_back(c);
        w->visible = false;
    }
    // The window hears of its end first, then its children.
    for (uintptr_t k : doomed)
        call_proc(hwnd_of(k), WM_DESTROY, 0, 0);
    bool top;
    {
        // The handlers ran without the lock and may have changed the model, so the window is
        // looked up once more.
        std::lock_guard<std::mutex> g(s.m);
        Window* w = find(s, hWnd);
        top = w != nullptr && w->kind == Kind::Top;
        if (w != nullptr && w->parent != 0) {
            if (Window* p = find(s, hwnd_of(w->parent)))
                std::erase(p->children, key(hWnd));
        }
        for (uintptr_t k : doomed)
            s.windows.erase(k);
        // Sends still waiting for a window that is gone return 0; its posts are dropped.
        for (auto& [tid, q] : s.queues) {
            for (auto it = q.sent.begin(); it != q.sent.end();) {
                if (std::find(doomed.begin(), doomed.end(), key((*it)->hwnd)) != doomed.end()) {
                    (*it)->done = true;
                    it = q.sent.erase(it);
                } else {
                    ++it;
                }
            }
            // Dropping these keeps GetMessageA from handing out messages for a handle that no
            // longer exists.
            std::erase_if(q.posted, [&](const MSG& m) {
                return std::find(doomed.begin(), doomed.end(), key(m.hwnd)) != doomed.end();
            });
        }
        // Also wakes the threads whose sends were marked done above; without it they would sleep
        // on.
        changed(s);
    }
    // Called after the lock is released and on the presenter's own thread; a window destroyed on
    // another thread does not touch it.
    if (top && s.presenter && s.presenter_thread == std::this_thread::get_id())
        s.presenter->window_destroyed();
    return TRUE;
}

// The fallback for window procedures and for control_proc. It locks where it needs to, so it must
// be called without the lock.
LRESULT DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    System& s = sys();
    switch (Msg) {
    case WM_CLOSE:
        DestroyWindow(hWnd);
        return 0;
    case WM_SYSCOMMAND:
        // The low four bits are masked off because Windows uses them internally: 0xF063 still
        // counts as SC_CLOSE, 0xF060.
        if ((wParam & 0xFFF0) == SC_CLOSE) {
            {
                std::lock_guard<std::mutex> g(s.m);
                Window* w = find(s, hWnd);
                // A greyed Close in the system menu turns the close box off.
                if (w == nullptr || w->close_state != MF_ENABLED || (w->style & WS_SYSMENU) == 0)
                    return 0;
            }
            // Goes through the window's own procedure, which can refuse to close by not passing
            // WM_CLOSE on.
            return send(hWnd, WM_CLOSE, 0, 0);
        }
        return 0;
    case WM_SETTEXT: {
        std::lock_guard<std::mutex> g(s.m);
        if (Window* w = find(s, hWnd)) {
            w->text = lParam != 0 ? reinterpret_cast<const char*>(lParam) : "";
            changed(s);
        }
        return TRUE;
    }
    case WM_CTLCOLORSTATIC:
        // What Windows answers for a static: window text on the dialog face.
        SetTextColor(reinterpret_cast<HDC>(wParam), 0x000000);
        // These values land in the temporary device context, where paint_pending reads them after
        // the call.
        SetBkColor(reinterpret_cast<HDC>(wParam), 0xF0F0F0);
        return static_cast<LRESULT>(STOCK_BASE + 0); // WHITE_BRUSH stands in for the face brush
    default:
        return 0;
    }
}

// Each turn serves one source in a fixed order: sends from other threads, posts, the quit flag,
// painting, then sleep. The filter arguments are ignored.
BOOL GetMessageA(MSG* lpMsg, HWND, UINT, UINT) {
    if (lpMsg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    System& s = sys();
    start_presenter_and_user();
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(s.m);
            // One send is run per turn, so every waiting send goes before the next post.
            if (run_one_sent(lk))
                continue;
            Queue& q = s.queues[std::this_thread::get_id()];
            if (!q.posted.empty()) {
                *lpMsg = q.posted.front();
                q.posted.pop_front();
                return lpMsg->message == WM_QUIT ? FALSE : TRUE;
            }
            if (q.quit) {
                // Cleared on delivery, so a later message loop on this thread does not end at
                // once.
                q.quit = false;
                *lpMsg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q.quit_code), 0, 0, {0, 0}};
                // The user's thread may need the lock to finish, and waiting for it with the lock
                // held would hang both.
                lk.unlock();
                user_stop_and_join();
                return FALSE;
            }
        }
        // Reached when nothing else is waiting, so several changes to a static made before this
        // point cost one paint.
        paint_pending();
        std::unique_lock<std::mutex> lk(s.m);
        Queue& q = s.queues[std::this_thread::get_id()];
        // Painting ran procedures without the lock, so work may have arrived and its wake-up been
        // missed; check before sleeping. Held sends are left out as in run_one_sent, or the loop
        // would spin on them.
        if ((!q.sent.empty() && !s.held) || !q.posted.empty() || q.quit)
            continue;
        if (s.presenter && s.presenter_thread == std::this_thread::get_id()) {
            // With a presenter the thread pumps the display instead of sleeping, and looks at its
            // queue after each pump. The lock is released so that other threads can queue work
            // meanwhile.
            lk.unlock();
            s.presenter->pump(0.02);
            if (s.presenter->lost())
                presenter_lost();
            continue;
        }
        // The lock is given up while asleep. Any wake-up starts the turn again, which also picks
        // up statics marked dirty since.
        s.cv.wait(lk);
    }
}

BOOL TranslateMessage(const MSG*) {
    return FALSE;
}

LRESULT DispatchMessageA(const MSG* lpMsg) {
    // Messages posted without a window have no procedure to go to and are dropped here.
    if (lpMsg == nullptr || lpMsg->hwnd == nullptr)
        return 0;
    return call_proc(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

BOOL PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    System& s = sys();
    std::lock_guard<std::mutex> g(s.m);
    // A post with a null window goes to the calling thread's own queue.
    std::thread::id owner = std::this_thread::get_id();
    if (hWnd != nullptr) {
        Window* w = find(s, hWnd);
        if (w == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        owner = w->owner;
    }
    s.queues[owner].posted.push_back(MSG{hWnd, Msg, wParam, lParam, 0, {0, 0}});
    s.cv.notify_all();
    return TRUE;
}

LRESULT SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    return send(hWnd, Msg, wParam, lParam);
}

void PostQuitMessage(int nExitCode) {
    System& s = sys();
    std::lock_guard<std::mutex> g(s.m);
    Queue& q = s.queues[std::this_thread::get_id()];
    // A second call before delivery replaces the exit code; the loop still ends once.
    q.quit = true;
    q.quit_code = nExitCode;
    s.cv.notify_all();
}

BOOL SetWindowTextA(HWND hWnd, LPCSTR lpString) {
    // Runs as WM_SETTEXT on the owner's thread. The string need not be copied for the trip,
    // because the caller waits until it has been used.
    return static_cast<BOOL>(send(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString)));
}

BOOL EnableWindow(HWND hWnd, BOOL bEnable) {
    System& s = sys();
    std::thread::id owner;
    {
        std::lock_guard<std::mutex> g(s.m);
        Window* w = find(s, hWnd);
        if (w == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        owner = w->owner;
    }
    if (owner != std::this_thread::get_id())
        return static_cast<BOOL>(send(hWnd, KV_ENABLE, static_cast<WPARAM>(bEnable), 0));
    return enable_local(hWnd, bEnable);
}

HMENU GetSystemMenu(HWND hWnd, BOOL bRevert) {
    System& s = sys();
    std::lock_guard<std::mutex> g(s.m);
    Window* w = find(s, hWnd);
    if (w == nullptr || w->kind != Kind::Top || (w->style & WS_SYSMENU) == 0) {
        SetLastError(w == nullptr ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Reverting enables Close again and returns null, so a null result here is not an error.
    if (bRevert) {
        w->close_state = MF_ENABLED;
        changed(s);
        return nullptr;
    }
    if (w->menu == 0)
        w->menu = s.next_menu++;
    return reinterpret_cast<HMENU>(w->menu);
}

BOOL EnableMenuItem(HMENU hMenu, UINT uIDEnableItem, UINT uEnable) {
    System& s = sys();
    std::lock_guard<std::mutex> g(s.m);
    constexpr UINT MF_BYPOSITION = 0x0400;
    for (auto& [k, w] : s.windows) {
        // Windows whose menu was never asked for hold 0 and are skipped, so a null hMenu matches
        // none of them.
        if (w.menu == 0 || w.menu != reinterpret_cast<uintptr_t>(hMenu))
            continue;
        // The system menu of a fixed-size window: Move, Minimize and Close by command.
        if ((uEnable & MF_BYPOSITION) != 0 || uIDEnableItem != SC_CLOSE)
            return -1;
        UINT prev = w.close_state;
        // Just the two disabling bits are kept. Greying an enabled Close returns MF_ENABLED, and
        // doing it again returns MF_GRAYED; -1 is left to mean no such item.
        w.close_state = uEnable & (MF_GRAYED | MF_DISABLED);
        changed(s);
        return static_cast<BOOL>(prev);
    }
    return -1;
}

HFONT CreateFontA(int cHeight, int, int, int, int cWeight, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD,
                  DWORD, DWORD, LPCSTR pszFaceName) {
    System& s = sys();
    std::lock_guard<std::mutex> g(s.m);
    uintptr_t k = s.next_gdi++;
    // Height, weight and face are kept, as measuring and dumps use them. A weight of 0 means
    // "default" and is stored as FW_NORMAL.
    s.fonts[k] = FontInfo{cHeight, cWeight == 0 ? FW_NORMAL : cWeight,
                          pszFaceName != nullptr ? pszFaceName : ""};
    return reinterpret_cast<HFONT>(k);
}

COLORREF SetTextColor(HDC hdc, COLORREF color) {
    System& s = sys();
    std::lock_guard<std::mutex> g(s.m);
    auto it = s.dcs.find(reinterpret_cast<uintptr_t>(hdc));
    if (it == s.dcs.end())
        return 0xFFFFFFFFu; // CLR_INVALID
    COLORREF prev = it->second.text;
    it->second.text = color;
    return prev;
}

COLORREF SetBkColor(HDC hdc, COLORREF color) {
    System& s = sys();
    std::lock_guard<std::mutex> g(s.m);
    auto it = s.dcs.find(reinterpret_cast<uintptr_t>(hdc));
    if (it == s.dcs.end())
        return 0xFFFFFFFFu;
    COLORREF prev = it->second.bk;
    it->second.bk = color;
    return prev;
}

HGDIOBJ GetStockObject(int i) {
    // WHITE_BRUSH (0) to DC_PEN (19), without the unused 9.
    if (i < 0 || i > 19 || i == 9)
        return nullptr;
    return reinterpret_cast<HGDIOBJ>(STOCK_BASE + static_cast<uintptr_t>(i));
}

int SetScrollInfo(HWND hwnd, int nBar, const SCROLLINFO* lpsi, BOOL) {
    System& s = sys();
    std::lock_guard<std::mutex> g(s.m);
    Window* w = find(s, hwnd);
    if (w == nullptr || lpsi == nullptr || nBar != SB_VERT) {
        SetLastError(w == nullptr ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
        return 0;
    }
    if ((lpsi->fMask & SIF_RANGE) != 0) {
        w->scroll_min = lpsi->nMin;
        w->scroll_max = lpsi->nMax;
    }
    if ((lpsi->fMask & SIF_PAGE) != 0)
        w->scroll_page = static_cast<int>(lpsi->nPage);
    if ((lpsi->fMask & SIF_POS) != 0)
        w->scroll_pos = lpsi->nPos;
    // As Windows keeps it: the page within the range, the position where a page fits.
    w->scroll_page = std::clamp(w->scroll_page, 0, std::max(0, w->scroll_max - w->scroll_min + 1));
    // The last position at which a full page still fits. For a range of 0 to 99 and a page of 10
    // it is 99 - 9 = 90, so a request for 95 gives 90.
    const int last = w->scroll_max - std::max(w->scroll_page - 1, 0);
    // Runs on every call, whatever the mask, so a smaller range or a larger page also pulls the
    // position back.
    w->scroll_pos = std::clamp(w->scroll_pos, w->scroll_min, std::max(w->scroll_min, last));
    changed(s);
    return w->scroll_pos;
}

// Fills the fields named in fMask and leaves the others as the caller had them.
BOOL GetScrollInfo(HWND hwnd, int nBar, SCROLLINFO* lpsi) {
    System& s = sys();
    std::lock_guard<std::mutex> g(s.m);
    Window* w = find(s, hwnd);
    if (w == nullptr || lpsi == nullptr || nBar != SB_VERT || (w->style & WS_VSCROLL) == 0) {
        SetLastError(w == nullptr ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if ((lpsi->fMask & SIF_RANGE) != 0) {
        lpsi->nMin = w->scroll_min;
        lpsi->nMax = w->scroll_max;
    }
    if ((lpsi->fMask & SIF_PAGE) != 0)
        lpsi->nPage = static_cast<UINT>(w->scroll_page);
    if ((lpsi->fMask & SIF_POS) != 0)
        lpsi->nPos = w->scroll_pos;
    return TRUE;
}

BOOL ScrollWindow(HWND hWnd, int XAmount, int YAmount, const RECT* lpRect, const RECT*) {
    System& s = sys();
    std::lock_guard<std::mutex> g(s.m);
    Window* w = find(s, hWnd);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Without a rectangle the whole client area scrolls, and the children with it.
    if (lpRect == nullptr)
        for (uintptr_t c : w->children)
            if (Window* child = find(s, hwnd_of(c))) {
                // The stored position itself moves: a YAmount of -20 takes a child from y = 50 to
                // y = 30, and later dumps show that.
                child->x += XAmount;
                child->y += YAmount;
            }
    changed(s);
    return TRUE;
}

BOOL SystemParametersInfoA(UINT uiAction, UINT, LPVOID pvParam, UINT) {
    System& s = sys();
    std::lock_guard<std::mutex> g(s.m);
    if (uiAction != SPI_GETWORKAREA || pvParam == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *static_cast<RECT*>(pvParam) = RECT{0, 0, s.settings.work_width, s.settings.work_height};
    return TRUE;
}

int GetSystemMetrics(int nIndex) {
    return nIndex == SM_CXVSCROLL ? SCROLL_BAR_WIDTH : 0;
}

HDC GetDC(HWND hWnd) {
    System& s = sys();
    std::lock_guard<std::mutex> g(s.m);
    // A null window is accepted and gives a context as well; contexts are not tied to a window
    // here.
    if (hWnd != nullptr && find(s, hWnd) == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    uintptr_t dc = s.next_dc++;
    s.dcs[dc] = Dc{};
    return reinterpret_cast<HDC>(dc);
}

int ReleaseDC(HWND, HDC hDC) {
    System& s = sys();
    std::lock_guard<std::mutex> g(s.m);
    return s.dcs.erase(reinterpret_cast<uintptr_t>(hDC)) != 0 ? 1 : 0;
}

HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h) {
    System& s = sys();
    std::lock_guard<std::mutex> g(s.m);
    constexpr uintptr_t SYSTEM_FONT = STOCK_BASE + 13;
    auto dc = s.dcs.find(reinterpret_cast<uintptr_t>(hdc));
    const uintptr_t k = reinterpret_cast<uintptr_t>(h);
    // Fonts are the only objects selected here: a created one or the stock system font.
    if (dc == s.dcs.end() || (k != SYSTEM_FONT && s.fonts.count(k) == 0))
        return nullptr;
    // Font 0 stands for the system font inside a Dc. It is turned into the stock handle for the
    // caller, who can pass it back later to restore the old font.
    uintptr_t prev = dc->second.font != 0 ? dc->second.font : SYSTEM_FONT;
    dc->second.font = k == SYSTEM_FONT ? 0 : k;
    return reinterpret_cast<HGDIOBJ>(prev);
}

// Measures and draws nothing. The font is copied under the lock, and the text is laid out after
// its release.
int DrawTextA(HDC hdc, LPCSTR lpchText, int cchText, RECT* lprc, UINT format) {
    System& s = sys();
    std::optional<FontInfo> font;
    {
        std::lock_guard<std::mutex> g(s.m);
        auto dc = s.dcs.find(reinterpret_cast<uintptr_t>(hdc));
        if (dc == s.dcs.end() || lprc == nullptr || lpchText == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        // Created fonts start at GDI_BASE, so the 0 of the system font is not found and the
        // optional stays empty for text_font.
        if (auto f = s.fonts.find(dc->second.font); f != s.fonts.end())
            font = f->second;
    }
    // A negative count means the text ends at its NUL; otherwise exactly cchText characters are
    // taken, and no terminator is needed.
    std::string_view text = cchText < 0 ? std::string_view(lpchText)
                                        : std::string_view(lpchText, static_cast<size_t>(cchText));
    TextFont f = text_font(font);
    // Without DT_WORDBREAK a text is one line, broken only where it breaks itself.
    int width = (format & DT_WORDBREAK) != 0 ? lprc->right - lprc->left : 0x7FFFFFFF;
    WrappedText t = wrap_text(f, text, width);
    if ((format & DT_CALCRECT) != 0) {
        // The widest line: narrower than the rectangle, or wider for a word that is.
        lprc->right = lprc->left + t.width;
        // The left and top edges stay where they are. Without DT_CALCRECT the caller's rectangle
        // is not changed, and the height comes back as the result alone.
        lprc->bottom = lprc->top + t.height;
    }
    return t.height;
}

HICON LoadIconA(HINSTANCE hInstance, LPCSTR lpIconName) {
    UINT_PTR name = reinterpret_cast<UINT_PTR>(lpIconName);
    if (!IS_INTRESOURCE(name) || name != IDI_APPLICATION_ID) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    // The same resource number names two icons: without an instance the system's, with this
    // module's instance the program's own, which RegisterClassExA then recognises.
    if (hInstance == nullptr)
        return reinterpret_cast<HICON>(SYSTEM_ICON);
    if (hInstance == module_instance())
        return reinterpret_cast<HICON>(APP_ICON);
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
}

HCURSOR LoadCursorA(HINSTANCE hInstance, LPCSTR lpCursorName) {
    if (hInstance != nullptr || reinterpret_cast<UINT_PTR>(lpCursorName) != IDC_ARROW_ID) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<HCURSOR>(ARROW_CURSOR);
}

} // namespace win
