// The mend of the main window's layout for texts that do not fit, on layouts made
// here and a measure of a fixed width per character.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include <vector>

#include "gui/window_layout.h"
#include "sim/window/window_system.h"

namespace {

// Any non-null font: the measure below ignores it.
win::HFONT font() {
    return reinterpret_cast<win::HFONT>(static_cast<uintptr_t>(0x1000));
}

// 8 pixels a character, 18 a line, words broken at blanks.
gui_box measure(const char* text, win::HFONT, int width) {
    int lines = 0, widest = 0, line = 0;
    const char* p = text;
    while (*p != '\0') {
        const char* end = std::strchr(p, ' ');
        int word = static_cast<int>(end != nullptr ? end - p : std::strlen(p)) * 8;
        int with = line == 0 ? word : line + 8 + word;
        if (line != 0 && with > width) {
            ++lines;
            widest = std::max(widest, line);
            line = word;
        } else {
            line = with;
        }
        p = end != nullptr ? end + 1 : p + std::strlen(p);
    }
    if (line != 0) {
        ++lines;
        widest = std::max(widest, line);
    }
    return {0, 0, widest, lines * 18};
}

// A headline, a two-line notice, one row (name, operation, bar), Exit: the window's
// arrangement in small.
gui_layout layout_of(const char* headline, const char* name) {
    gui_layout l;
    l.height = 200;
    l.controls = {
        {gui_control::headline, 0, headline, font(), {30, 10, 500, 20}},
        {gui_control::backup_notice, 0, "notice", font(), {30, 30, 500, 30}},
        {gui_control::display_name, 0, name, font(), {30, 60, 500, 50}},
        {gui_control::operation, 0, "op", font(), {30, 80, 500, 20}},
        {gui_control::bar, 0, nullptr, nullptr, {30, 100, 350, 20}},
        {gui_control::exit, 0, "Exit", nullptr, {400, 125, 100, 25}},
    };
    return l;
}

const char* const fits = "a short text";                                      // 96 pixels
const char* const wide = "fifty characters of text that need two lines here"; // 400
const char* const wider =
    "a text of more than six hundred pixels that needs three lines in three hundred of them";

TEST(WindowLayoutMend, TextsThatFitKeepTheFixedLayout) {
    gui_layout l = layout_of(fits, fits);
    gui_layout fixed = l;
    gui_fit_texts(l, 524, measure);
    EXPECT_EQ(l.height, fixed.height);
    for (size_t k = 0; k < l.controls.size(); ++k) {
        const gui_box &a = l.controls[k].box, &b = fixed.controls[k].box;
        EXPECT_TRUE(a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h) << k;
    }
}

// A text wider than the client area leaves it gets that width and the height it
// needs; what lies below moves down by as much as it overlaps, and so does the window.
TEST(WindowLayoutMend, WhatDoesNotFitGetsRoomAndPushesTheRestDown) {
    const struct {
        const char* headline;
        const char* name;
        int client_width;
        std::vector<gui_box> boxes;
        int height;
    } cases[] = {
        // The headline in 300 pixels: two lines, 16 more than the 20 to the notice.
        {wide,
         fits,
         330,
         {{30, 10, 300, 36},
          {30, 46, 500, 30},
          {30, 76, 500, 50},
          {30, 96, 500, 20},
          {30, 116, 350, 20},
          {400, 141, 100, 25}},
         216},
        // The name in three lines: 54 in the 20 up to the operation.
        {fits,
         wider,
         330,
         {{30, 10, 500, 20},
          {30, 30, 500, 30},
          {30, 60, 300, 54},
          {30, 114, 500, 20},
          {30, 134, 350, 20},
          {400, 159, 100, 25}},
         234},
        // Both.
        {wide,
         wider,
         330,
         {{30, 10, 300, 36},
          {30, 46, 500, 30},
          {30, 76, 300, 54},
          {30, 130, 500, 20},
          {30, 150, 350, 20},
          {400, 175, 100, 25}},
         250},
    };
    for (const auto& c : cases) {
        gui_layout l = layout_of(c.headline, c.name);
        gui_fit_texts(l, c.client_width, measure);
        EXPECT_EQ(l.height, c.height) << c.headline << " / " << c.name;
        ASSERT_EQ(l.controls.size(), c.boxes.size());
        for (size_t k = 0; k < c.boxes.size(); ++k) {
            const gui_box &a = l.controls[k].box, &b = c.boxes[k];
            EXPECT_TRUE(a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h)
                << c.headline << " / " << c.name << ": control " << k << " at " << a.x << "," << a.y
                << "," << a.w << "x" << a.h;
        }
    }
}

// A text that has room below its control up to the next one grows into it and moves
// nothing.
TEST(WindowLayoutMend, ATextGrowsIntoFreeRoomBelow) {
    gui_layout l;
    l.height = 200;
    l.controls = {
        {gui_control::operation, 0, wide, font(), {30, 10, 500, 20}},
        {gui_control::exit, 0, "Exit", nullptr, {400, 60, 100, 25}},
    };
    gui_fit_texts(l, 330, measure);
    EXPECT_EQ(l.height, 200);
    EXPECT_EQ(l.controls[0].box.h, 36);
    EXPECT_EQ(l.controls[0].box.w, 300);
    EXPECT_EQ(l.controls[1].box.y, 60);
}

// WM_VSCROLL on a window with a scroll bar over 1000 pixels of content, 300 on view: each
// request moves the bar within its range and the controls by as much.
class WindowScroll : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("KVSIM_PRESENTER", "none", 1);
        kvsim::window::reset_for_tests();
        win::WNDCLASSEXA wc = {};
        wc.cbSize = win::WNDCLASSEXA_SIZE;
        wc.lpfnWndProc = win::DefWindowProcA;
        wc.lpszClassName = "ScrollTest";
        ASSERT_NE(win::RegisterClassExA(&wc), 0);
    }
    void TearDown() override { kvsim::window::reset_for_tests(); }

    win::HWND make(win::DWORD style) {
        win::HWND w = win::CreateWindowExA(0, "ScrollTest", "t", style, 0, 0, 530, 329, nullptr,
                                           nullptr, nullptr, nullptr);
        win::CreateWindowExA(0, "Static", "row", win::WS_CHILD | win::WS_VISIBLE, 30, 100, 100, 20,
                             w, nullptr, nullptr, nullptr);
        return w;
    }
    static int child_y() { return kvsim::window::main_window()->children[0].y; }
    static int position() { return kvsim::window::main_window()->window.scroll_pos; }
};

TEST_F(WindowScroll, RequestsMoveTheContentWithinTheRange) {
    win::HWND w = make(0x00CA0000 | win::WS_VSCROLL);
    gui_set_up_scrolling(w, gui_window_frame{0, 0, 329, 0, 1000});
    const struct {
        win::WORD request, thumb;
        int pos;
    } steps[] = {
        {win::SB_LINEDOWN, 0, 20},
        {win::SB_LINEUP, 0, 0},
        {win::SB_LINEUP, 0, 0}, // already at the top
        {win::SB_PAGEDOWN, 0, 300},
        {win::SB_PAGEUP, 0, 0},
        {win::SB_THUMBTRACK, 450, 450},
        {win::SB_THUMBPOSITION, 5, 5},
        {win::SB_BOTTOM, 0, 700}, // the last page: 1000 - 300
        {win::SB_PAGEDOWN, 0, 700},
        {win::SB_TOP, 0, 0},
        {8, 0, 0}, // SB_ENDSCROLL and the like: nothing
    };
    for (const auto& s : steps) {
        gui_on_vscroll(w, win::MAKEWPARAM(s.request, s.thumb));
        EXPECT_EQ(position(), s.pos) << s.request;
        EXPECT_EQ(child_y(), 100 - s.pos) << s.request;
    }
}

// A window that fits has no bar: nothing scrolls.
TEST_F(WindowScroll, AWindowWithoutABarDoesNotScroll) {
    win::HWND w = make(0x00CA0000);
    gui_set_up_scrolling(w, gui_window_frame{0, 0, 329, 0, 0});
    gui_on_vscroll(w, win::MAKEWPARAM(win::SB_BOTTOM, 0));
    EXPECT_EQ(child_y(), 100);
    EXPECT_EQ(kvsim::window::dump().find("vscroll"), std::string::npos);
}

} // namespace
