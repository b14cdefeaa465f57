// The main window: class, creation, layout, the window procedure, and the window
// operations it lends the update threads.
#include "gui/main_window.h"

#include <vector>

#include "app/engine/update_threads.h"
#include "app/engine/update_window.h"
#include "app/run.h"
#include "app/run_state.h"
#include "common/log.h"
#include "gui/window_layout.h"
#include "win/base.h"

const char GUI_NOTICE_TEXT[] =
    "Korvale Quillmark firmware update tool. Copyright (C) Korvale. All rights reserved.";

// Filled by gui_create_fonts, which has to run before the window is shown because the layout takes
// its fonts from here.
gui_font_set gui_fonts = {};
gui_window_state gui_window = {};

namespace {

constexpr char CLASS_NAME[] = "DesktopApplicationMainWindow";
constexpr win::DWORD MAIN_STYLE = win::WS_OVERLAPPED | win::WS_CAPTION | win::WS_SYSMENU |
                                  win::WS_MINIMIZEBOX; // 00CA0000h: fixed size, no maximise box
constexpr win::DWORD STATIC_STYLE = win::WS_CHILD | win::WS_VISIBLE;
constexpr win::DWORD BUTTON_STYLE = win::WS_CHILD | win::WS_VISIBLE | win::WS_TABSTOP;
constexpr win::DWORD BAR_STYLE = win::WS_CHILD | win::WS_VISIBLE | win::PBS_SMOOTH;
constexpr int MAIN_WIDTH = 530;
constexpr win::COLORREF WHITE = 0x00FFFFFFu;
constexpr win::COLORREF RED = 0x000000FFu;
// Sent by an update thread that began or ended: Exit and Close are set from the
// updates running when it is handled. A message of the window's own class.
constexpr win::UINT WM_REFRESH_EXIT_CONTROLS = win::WM_USER + 0x100;

win::HWND as_hwnd(win::HANDLE h) {
    return static_cast<win::HWND>(h);
}

win::HFONT make_font(int height, int weight) {
    return win::CreateFontA(height, 0, 0, 0, weight, win::FALSE, win::FALSE, win::FALSE,
                            win::DEFAULT_CHARSET, win::OUT_OUTLINE_PRECIS, win::CLIP_DEFAULT_PRECIS,
                            win::CLEARTYPE_QUALITY, win::VARIABLE_PITCH, "Segoe UI");
}

void set_font(win::HWND control, win::HFONT font) {
    // The low word TRUE asks the control to redraw at once with the new font. The control does not
    // take ownership of the font, so the font must stay alive as long as the control uses it.
    win::SendMessageA(control, win::WM_SETFONT, reinterpret_cast<win::WPARAM>(font),
                      win::MAKELPARAM(win::TRUE, 0));
}

win::HWND make_static(win::HWND parent, const char* text, int x, int y, int w, int h,
                      win::HFONT font) {
    win::HWND c = win::CreateWindowExA(0, "Static", text, STATIC_STYLE, x, y, w, h, parent, nullptr,
                                       app_run.instance, nullptr);
    win::ShowWindow(c, app_run.show_command);
    set_font(c, font);
    return c;
}

win::HWND make_button(win::HWND parent, const char* text, int x, int y, int w, int h,
                      win::WORD id) {
    // For a child window the menu argument carries the control's identifier, which comes back in
    // the low word of WM_COMMAND's wParam. That is how on_command tells the buttons apart.
    return win::CreateWindowExA(0, "BUTTON", text, BUTTON_STYLE, x, y, w, h, parent,
                                reinterpret_cast<win::HMENU>(static_cast<uintptr_t>(id)),
                                app_run.instance, nullptr);
}

// The update threads this window started, kept on the main thread only. The run
// waits for them once the message loop has ended: returning from the entry ends the
// process, and with it any thread still writing firmware to a drive.
std::vector<win::HANDLE> started_threads;
// Records whose Start button has started a thread: a second click that comes before
// the thread hides the button must not start a second update of the same drive.
std::vector<bool> start_clicked;

// Starts the thread; false, with the system's error, when it would not start one.
bool start_thread(win::LPTHREAD_START_ROUTINE entry, win::LPVOID parameter, win::DWORD* error) {
    win::HANDLE thread = win::CreateThread(nullptr, 0, entry, parameter, 0, nullptr);
    if (thread == nullptr) {
        *error = win::GetLastError();
        return false;
    }
    started_threads.push_back(thread);
    return true;
}

// Waiting one thread after another is enough, since all of them have to finish and their order
// does not matter. The list is emptied so that a later run does not wait on closed handles.
void wait_for_started_threads() {
    for (win::HANDLE thread : started_threads) {
        win::WaitForSingleObject(thread, win::INFINITE);
        win::CloseHandle(thread);
    }
    started_threads.clear();
}

// The layout the window was created for: fixed, with the texts that do not fit mended.
gui_layout planned = {};

void lay_out(win::HWND hwnd) {
    const edition_profile& p = app_run.profile;

    // Headline, backup notice, the rows, Exit and the notice line, in this order.
    for (const gui_placed& c : planned.controls) {
        const gui_box& b = c.box;
        const bool in_row = c.control != gui_control::headline &&
                            c.control != gui_control::backup_notice &&
                            c.control != gui_control::exit && c.control != gui_control::notice;
        update_record* r = in_row ? &update_records[c.record] : nullptr;
        switch (c.control) {
        case gui_control::headline:
            gui_window.headline = make_static(hwnd, c.text, b.x, b.y, b.w, b.h, c.font);
            break;
        case gui_control::backup_notice:
            gui_window.backup_notice = make_static(hwnd, c.text, b.x, b.y, b.w, b.h, c.font);
            break;
        case gui_control::display_name:
            r->display_name_label = make_static(hwnd, c.text, b.x, b.y, b.w, b.h, c.font);
            break;
        case gui_control::operation:
            r->operation_label = make_static(hwnd, c.text, b.x, b.y, b.w, b.h, c.font);
            break;
        case gui_control::percent:
            r->percent_label = make_static(hwnd, c.text, b.x, b.y, b.w, b.h, c.font);
            if (p.manual_start)
                win::ShowWindow(as_hwnd(r->percent_label), win::SW_HIDE);
            break;
        case gui_control::start:
            r->start_button =
                make_button(hwnd, c.text, b.x, b.y, b.w, b.h, gui_start_button_id(c.record));
            break;
        case gui_control::bar: {
            win::HWND bar =
                win::CreateWindowExA(0, "msctls_progress32", nullptr, BAR_STYLE, b.x, b.y, b.w, b.h,
                                     hwnd, nullptr, app_run.instance, nullptr);
            win::SendMessageA(bar, win::PBM_SETRANGE, 0, win::MAKELPARAM(0, 100));
            win::SendMessageA(bar, win::PBM_SETPOS, 0, 0);
            r->progress_bar = bar;
            break;
        }
        case gui_control::exit:
            gui_window.exit_button = make_button(hwnd, c.text, b.x, b.y, b.w, b.h, GUI_EXIT_ID);
            break;
        case gui_control::notice:
            make_static(hwnd, c.text, b.x, b.y, b.w, b.h, c.font);
            break;
        }
    }

    // 6. The system menu for the Close command.
    gui_window.system_menu = win::GetSystemMenu(hwnd, win::FALSE);
    gui_window.laid_out = true;

    // 7. Editions that update by themselves start now. Without the control thread
    // nothing would ever update nor close the window: the devices fail at once, and an
    // edition that closes by itself still does.
    win::DWORD error = 0;
    if (p.auto_start && !start_thread(update_control_thread, nullptr, &error)) {
        update_control_thread_not_started(error);
        if (p.auto_close)
            win::PostMessageA(hwnd, win::WM_CLOSE, 0, 0);
    }
}

void on_command(win::HWND hwnd, win::WPARAM wparam) {
    if (win::HIWORD(wparam) != win::BN_CLICKED)
        return;
    const win::WORD id = win::LOWORD(wparam);
    if (log_level >= LOG_INFO)
        log_printf("Button clicked - %04xh.\n", static_cast<unsigned>(id));
    uint32_t record = 0;
    if (id == GUI_EXIT_ID) {
        if (log_level >= LOG_INFO)
            log_printf("User has selected to exit via the exit control.\n");
        win::PostMessageA(hwnd, win::WM_CLOSE, 0, 0);
    } else if (gui_record_of_start_button(id, update_record_count, &record)) {
        if (start_clicked.size() < update_record_count)
            start_clicked.resize(update_record_count, false);
        // A click whose thread did not start is not used up: the next one tries again.
        if (!start_clicked[record]) {
            win::DWORD error = 0;
            if (start_thread(update_single_device_thread,
                             reinterpret_cast<win::LPVOID>(static_cast<uintptr_t>(record)), &error))
                start_clicked[record] = true;
            else
                update_single_device_not_started(record, error);
        }
    } else if (log_level >= LOG_INFO) {
        log_printf("Unrecognized button click.\n");
    }
}

// Runs each time a label is about to paint. The text background is set to white, and the empty
// brush returned lets the window's own background show in the rest of the label. A stock object
// needs no deletion.
win::LRESULT on_ctlcolor_static(win::WPARAM wparam, win::LPARAM lparam) {
    auto dc = reinterpret_cast<win::HDC>(wparam);
    auto control = reinterpret_cast<win::HWND>(lparam);
    win::SetBkColor(dc, WHITE);
    const bool warning_headline = control == gui_window.headline &&
                                  (app_run.internal_release || app_run.profile.power_headline);
    // An edition without the backup notice leaves that handle null, so the null test keeps a null
    // control from matching it.
    if (warning_headline || (control != nullptr && control == gui_window.backup_notice))
        win::SetTextColor(dc, RED);
    return reinterpret_cast<win::LRESULT>(win::GetStockObject(win::NULL_BRUSH));
}

// The operations the update threads use on this window's controls.
const update_window_ops window_ops = {
    .set_font = [](win::HANDLE control,
                   win::HANDLE font) { set_font(as_hwnd(control), static_cast<win::HFONT>(font)); },
    .set_text = [](win::HANDLE control,
                   const char* text) { win::SetWindowTextA(as_hwnd(control), text); },
    .set_bar_position =
        [](win::HANDLE bar, uint32_t position) {
            win::SendMessageA(as_hwnd(bar), win::PBM_SETPOS, position, 0);
        },
    .set_bar_red =
        [](win::HANDLE bar) {
            win::SendMessageA(as_hwnd(bar), win::PBM_SETBARCOLOR, 0,
                              static_cast<win::LPARAM>(win::RGB(255, 0, 0)));
        },
    .show =
        [](win::HANDLE control, bool visible) {
            win::ShowWindow(as_hwnd(control), visible ? win::SW_SHOW : win::SW_HIDE);
        },
    .enable_exit =
        [](bool enabled) {
            if (gui_window.exit_button != nullptr)
                win::EnableWindow(gui_window.exit_button, enabled ? win::TRUE : win::FALSE);
        },
    .enable_close =
        [](bool enabled) {
            if (gui_window.system_menu != nullptr)
                win::EnableMenuItem(
                    gui_window.system_menu, win::SC_CLOSE,
                    win::MF_BYCOMMAND |
                        (enabled ? win::MF_ENABLED : win::MF_GRAYED | win::MF_DISABLED));
        },
    .close_main_window =
        [] {
            if (gui_window.main != nullptr)
                win::SendMessageA(gui_window.main, win::WM_CLOSE, 0, 0);
        },
    .refresh_exit_controls =
        [] {
            if (gui_window.main != nullptr)
                win::SendMessageA(gui_window.main, WM_REFRESH_EXIT_CONTROLS, 0, 0);
        },
};

} // namespace

// Record numbers serve as identifiers, with GUI_EXIT_ID left out: the record with that number gets
// GUI_EXIT_ID + 1, and those after it move up by one too. The identifier is 16 bits wide, so
// records stay distinct up to number FFFEh.
win::WORD gui_start_button_id(uint32_t record) {
    return static_cast<win::WORD>(record < GUI_EXIT_ID ? record : record + 1);
}

// The inverse of gui_start_button_id; the two must change together. *record is written only when
// the result is true.
bool gui_record_of_start_button(win::WORD id, uint32_t count, uint32_t* record) {
    if (id == GUI_EXIT_ID)
        return false;
    // Identifiers above the gap move back by one, so GUI_EXIT_ID + 1 gives record GUI_EXIT_ID
    // again.
    uint32_t r = id < GUI_EXIT_ID ? id : id - 1u;
    // Rejects identifiers beyond the record table, which on_command then logs as unrecognized.
    if (r >= count)
        return false;
    *record = r;
    return true;
}

win::LRESULT gui_main_window_proc(win::HWND hwnd, win::UINT msg, win::WPARAM wparam,
                                  win::LPARAM lparam) {
    switch (msg) {
    case win::WM_SHOWWINDOW:
        // Laid out once: later shows (after a minimise, say) find the controls there.
        if (wparam != 0 && !gui_window.laid_out)
            lay_out(hwnd);
        return 0;
    case win::WM_COMMAND:
        on_command(hwnd, wparam);
        return 0;
    case win::WM_DESTROY:
        if (log_level >= LOG_INFO)
            log_printf("User has selected to exit via standard window destruction.\n");
        win::PostQuitMessage(0);
        return 0;
    case win::WM_CTLCOLORSTATIC:
        return on_ctlcolor_static(wparam, lparam);
    case WM_REFRESH_EXIT_CONTROLS:
        update_exit_controls_refresh();
        return 0;
    case win::WM_VSCROLL:
        gui_on_vscroll(hwnd, wparam);
        return 0;
    default:
        return win::DefWindowProcA(hwnd, msg, wparam, lparam);
    }
}

void gui_create_fonts() {
    gui_fonts.normal = make_font(18, win::FW_NORMAL);
    gui_fonts.bold = make_font(18, win::FW_BOLD);
    gui_fonts.small = make_font(12, win::FW_NORMAL);
    // The update threads take their fonts from update_window_fonts, so the copies must be made
    // before any of them starts. They are the same handles, not new fonts.
    update_window_fonts.normal = gui_fonts.normal;
    update_window_fonts.bold = gui_fonts.bold;
}

int gui_run_main_window(const char* title, uint32_t height, int show_command) {
    gui_window = gui_window_state{};
    start_clicked.assign(update_record_count, false);
    update_exit_controls_reset();
    win::WNDCLASSEXA wc = {};
    wc.cbSize = win::WNDCLASSEXA_SIZE;
    wc.style = win::CS_HREDRAW | win::CS_VREDRAW;
    wc.lpfnWndProc = gui_main_window_proc;
    wc.hInstance = app_run.instance;
    // A missing icon resource leaves the class without one: Windows shows its default.
    wc.hIcon = win::LoadIconA(app_run.instance, win::MAKEINTRESOURCEA(win::IDI_APPLICATION_ID));
    wc.hIconSm = win::LoadIconA(app_run.instance, win::MAKEINTRESOURCEA(win::IDI_APPLICATION_ID));
    wc.hCursor = win::LoadCursorA(nullptr, win::MAKEINTRESOURCEA(win::IDC_ARROW_ID));
    wc.hbrBackground = reinterpret_cast<win::HBRUSH>(static_cast<uintptr_t>(win::COLOR_WINDOW + 1));
    wc.lpszClassName = CLASS_NAME;
    if (win::RegisterClassExA(&wc) == 0)
        return RUN_WINDOW_REGISTER_FAILED;

    const gui_window_frame frame =
        gui_plan_window(planned, static_cast<int>(height), MAIN_WIDTH, MAIN_STYLE);
    win::HWND hwnd =
        win::CreateWindowExA(0, CLASS_NAME, title, frame.style, frame.x, frame.y, MAIN_WIDTH,
                             frame.height, nullptr, nullptr, app_run.instance, nullptr);
    if (hwnd == nullptr)
        return RUN_WINDOW_CREATE_FAILED;
    gui_window.main = hwnd;
    gui_set_up_scrolling(hwnd, frame);
    update_window_install(&window_ops);

    win::ShowWindow(hwnd, show_command);
    win::UpdateWindow(hwnd);
    win::MSG msg;
    while (win::GetMessageA(&msg, nullptr, 0, 0) > 0) {
        win::TranslateMessage(&msg);
        win::DispatchMessageA(&msg);
    }
    wait_for_started_threads();
    return RUN_WINDOW_CLOSED;
}
