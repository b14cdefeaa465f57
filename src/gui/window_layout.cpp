// The main window's fixed layout and the mend for texts that do not fit it.
#include "gui/window_layout.h"

#include <algorithm>

#include "app/engine/update_threads.h"
#include "app/run_state.h"
#include "gui/main_window.h"

namespace {

constexpr char ENGINEERING_HEADLINE[] = "Engineering Release - INTERNAL USE ONLY";
constexpr char POWER_HEADLINE[] =
    "Ensure devices are connected to a stable power source before updating.";
constexpr char CAPTION_HEADLINE[] = "The following devices were detected:";
constexpr char BACKUP_NOTICE[] =
    "Back up your device prior to firmware update to avoid risk of data loss.";

bool has_row(const update_record& r, const edition_profile& p) {
    uint32_t state = record_state(&r);
    return p.list_all_devices ? state != UPDATE_IGNORED : state == UPDATE_APPLICABLE;
}

} // namespace

gui_layout gui_fixed_layout(int height) {
    const edition_profile& p = app_run.profile;
    const int unit = static_cast<int>(p.row_unit);
    gui_layout l{{}, height};
    auto add = [&](gui_control c, uint32_t record, const char* text, win::HFONT font, int x, int y,
                   int w, int h) {
        l.controls.push_back({c, record, text, font, {x, y, w, h}});
    };

    const char* headline = CAPTION_HEADLINE;
    win::HFONT headline_font = gui_fonts.normal;
    if (app_run.internal_release) {
        headline = ENGINEERING_HEADLINE;
        headline_font = gui_fonts.bold;
    } else if (p.power_headline) {
        headline = POWER_HEADLINE;
        headline_font = gui_fonts.bold;
    }
    add(gui_control::headline, 0, headline, headline_font, 30, 10, 500, 20);
    if (p.backup_notice)
        add(gui_control::backup_notice, 0, BACKUP_NOTICE, gui_fonts.bold, 30, 30, 500, 30);

    // One row per listed device, applicable devices first (the records are reordered).
    int y = 0;
    for (uint32_t i = 0; i < update_record_count; ++i) {
        const update_record& r = update_records[i];
        if (!has_row(r, p))
            continue;
        add(gui_control::display_name, i, r.display_name, gui_fonts.bold, 30, unit + 10 + y, 500,
            unit);
        add(gui_control::operation, i, r.operation_text, gui_fonts.normal, 30, unit + 30 + y, 500,
            20);
        const bool applicable = record_state(&r) == UPDATE_APPLICABLE;
        if (applicable) {
            add(gui_control::percent, i, "0% complete", gui_fonts.normal, 395, unit + 50 + y, 105,
                20);
            if (p.manual_start)
                add(gui_control::start, i, "Start", nullptr, 395, unit + 50 + y, 105, 20);
            add(gui_control::bar, i, nullptr, nullptr, 30, unit + 50 + y, 350, 20);
        }
        y += applicable ? 75 : 55;
    }
    add(gui_control::exit, 0, "Exit", nullptr, 400, unit + 25 + y, 100, 25);
    add(gui_control::notice, 0, GUI_NOTICE_TEXT, gui_fonts.small, 3, unit + 60 + y, 530, 12);
    return l;
}

void gui_fit_texts(gui_layout& layout, int client_width, const gui_text_size& measure) {
    const int client_height = layout.height - GUI_FRAME_HEIGHT;
    std::vector<gui_placed>& cs = layout.controls;
    // Moves down, each from a fixed y on: what lies at or below `from` moves by `by`.
    struct move {
        int from, by;
    };
    std::vector<move> moves;
    std::vector<gui_box> placed;
    for (const gui_placed& c : cs)
        placed.push_back(c.box);
    for (size_t k = 0; k < cs.size(); ++k) {
        const gui_placed& c = cs[k];
        if (c.font == nullptr || c.text == nullptr)
            continue; // buttons and bars: their texts are centred and short
        const gui_box& fixed = c.box;
        const int width = std::min(fixed.w, client_width - fixed.x);
        // The next control down: a text may take the room up to it.
        int next_y = client_height;
        for (const gui_placed& o : cs)
            if (o.box.y > fixed.y)
                next_y = std::min(next_y, o.box.y);
        const int room = std::min(fixed.h, next_y - fixed.y);
        const gui_box need = measure(c.text, c.font, width);
        if (need.w <= width && need.h <= room)
            continue;
        placed[k].w = width;
        placed[k].h = need.h;
        if (int by = fixed.y + need.h - next_y; by > 0)
            moves.push_back({next_y, by});
    }
    int grown = 0;
    for (const move& m : moves)
        grown += m.by;
    for (size_t k = 0; k < cs.size(); ++k) {
        int by = 0;
        for (const move& m : moves)
            if (cs[k].box.y >= m.from)
                by += m.by;
        cs[k].box = placed[k];
        cs[k].box.y += by;
    }
    layout.height += grown;
}

gui_box gui_measure_text(const char* text, win::HFONT font, int width) {
    // A device context that cannot be had fails DrawTextA, which leaves the rectangle
    // as it is: the text is taken to fit, and the fixed layout stands.
    win::HDC dc = win::GetDC(nullptr);
    win::HGDIOBJ old = win::SelectObject(dc, reinterpret_cast<win::HGDIOBJ>(font));
    win::RECT r{0, 0, width, 0};
    win::DrawTextA(dc, text, -1, &r, win::DT_CALCRECT | win::DT_WORDBREAK);
    if (old != nullptr)
        win::SelectObject(dc, old);
    win::ReleaseDC(nullptr, dc);
    return {0, 0, static_cast<int>(r.right - r.left), static_cast<int>(r.bottom - r.top)};
}

gui_window_frame gui_plan_window(gui_layout& layout, int fixed_height, int width,
                                 win::DWORD style) {
    layout = gui_fixed_layout(fixed_height);
    gui_fit_texts(layout, width - GUI_FRAME_WIDTH, gui_measure_text);
    win::RECT work{0, 0, 0, 0};
    if (win::SystemParametersInfoA(win::SPI_GETWORKAREA, 0, &work, 0) == win::FALSE ||
        layout.height <= work.bottom - work.top)
        return {win::CW_USEDEFAULT, win::CW_USEDEFAULT, layout.height, style, 0};
    // The bar takes its width from the client area: the texts are measured again.
    layout = gui_fixed_layout(fixed_height);
    gui_fit_texts(layout, width - GUI_FRAME_WIDTH - win::GetSystemMetrics(win::SM_CXVSCROLL),
                  gui_measure_text);
    const int height = static_cast<int>(work.bottom - work.top);
    // At the top of the work area, where the whole of its height is on the screen.
    return {static_cast<int>(work.left) + 26, static_cast<int>(work.top), height,
            style | win::WS_VSCROLL, layout.height - GUI_FRAME_HEIGHT};
}

void gui_set_up_scrolling(win::HWND hwnd, const gui_window_frame& frame) {
    if (frame.scroll_height == 0)
        return;
    win::SCROLLINFO si{};
    si.cbSize = sizeof si;
    si.fMask = win::SIF_ALL;
    si.nMin = 0;
    si.nMax = frame.scroll_height - 1;
    si.nPage = static_cast<win::UINT>(frame.height - GUI_FRAME_HEIGHT);
    si.nPos = 0;
    win::SetScrollInfo(hwnd, win::SB_VERT, &si, win::TRUE);
}

void gui_on_vscroll(win::HWND hwnd, win::WPARAM wparam) {
    win::SCROLLINFO si{};
    si.cbSize = sizeof si;
    si.fMask = win::SIF_ALL;
    if (win::GetScrollInfo(hwnd, win::SB_VERT, &si) == win::FALSE)
        return; // no scroll bar: the window fits
    constexpr int LINE = 20;
    const int page = static_cast<int>(si.nPage);
    const int before = si.nPos;
    int pos = si.nPos;
    switch (win::LOWORD(wparam)) {
    case win::SB_LINEUP:
        pos -= LINE;
        break;
    case win::SB_LINEDOWN:
        pos += LINE;
        break;
    case win::SB_PAGEUP:
        pos -= page;
        break;
    case win::SB_PAGEDOWN:
        pos += page;
        break;
    case win::SB_THUMBPOSITION:
    case win::SB_THUMBTRACK:
        pos = win::HIWORD(wparam);
        break;
    case win::SB_TOP:
        pos = si.nMin;
        break;
    case win::SB_BOTTOM:
        pos = si.nMax;
        break;
    default:
        return;
    }
    si.fMask = win::SIF_POS;
    si.nPos = pos;
    // The bar keeps the position within its range; the client area moves by as much.
    const int now = win::SetScrollInfo(hwnd, win::SB_VERT, &si, win::TRUE);
    if (now != before)
        win::ScrollWindow(hwnd, 0, before - now, nullptr, nullptr);
}
