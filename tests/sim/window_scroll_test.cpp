// The window system's scroll bar, work area and their refusals; the machine file's
// work area and the script's scroll line.
#include <gtest/gtest.h>

#include <cstdlib>

#include <string>

#include "sim/window/user.h"
#include "sim/window/window_system.h"
#include "win/base.h"
#include "win/window.h"

namespace {

namespace kw = kvsim::window;
using kvsim::json;

// Both hooks put the default settings back, because the tests replace the process-wide ones and
// leave windows and a class behind.
class WindowScrollBar : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("KVSIM_PRESENTER", "none", 1);
        kw::reset_for_tests();
        kw::configure(kw::Settings{});
    }
    void TearDown() override {
        kw::reset_for_tests();
        kw::configure(kw::Settings{});
    }
};

// The default is checked as a width and height, so it says nothing of the origin. The configured
// area is checked by its right and bottom edges, which equal the size only when it starts at 0,0.
TEST_F(WindowScrollBar, WorkAreaFromTheMachineFileOrTheDefault) {
    win::RECT r{};
    ASSERT_TRUE(win::SystemParametersInfoA(win::SPI_GETWORKAREA, 0, &r, 0));
    EXPECT_EQ(r.right - r.left, 1920);
    EXPECT_EQ(r.bottom - r.top, 1040);
    kw::configure(kw::Settings::from_json(json{{"work_area", {{"width", 1280}, {"height", 680}}}}));
    ASSERT_TRUE(win::SystemParametersInfoA(win::SPI_GETWORKAREA, 0, &r, 0));
    EXPECT_EQ(r.right, 1280);
    EXPECT_EQ(r.bottom, 680);
    // Only the work area is asked for.
    EXPECT_FALSE(win::SystemParametersInfoA(0x0001, 0, &r, 0));
    EXPECT_FALSE(win::SystemParametersInfoA(win::SPI_GETWORKAREA, 0, nullptr, 0));
    // This width also shows up in the client size dumped further down: 530 - 507 = 23, the bar's
    // 17 and 6 more.
    EXPECT_EQ(win::GetSystemMetrics(win::SM_CXVSCROLL), 17);
    EXPECT_EQ(win::GetSystemMetrics(0), 0);
}

TEST_F(WindowScrollBar, MachineFileWorkAreaIsChecked) {
    // Each entry breaks one rule: not an object, a missing height, a zero, a value too large, a
    // number given as text, an unknown field.
    for (const char* bad :
         {R"("wide")", R"({"width": 1280})", R"({"width": 0, "height": 600})",
          R"({"width": 1280, "height": 70000})", R"({"width": 1280, "height": "600"})",
          R"({"width": 1280, "height": 600, "depth": 1})"}) {
        // The fragment is parsed by itself and set under work_area, so the throw must come from
        // from_json and not from the JSON parser.
        json j = {{"work_area", json::parse(bad)}};
        EXPECT_THROW(kw::Settings::from_json(j), kvsim::MachineError) << bad;
    }
}

TEST_F(WindowScrollBar, RangePageAndPositionAsWindowsKeepsThem) {
    win::WNDCLASSEXA wc = {};
    wc.cbSize = win::WNDCLASSEXA_SIZE;
    wc.lpfnWndProc = win::DefWindowProcA;
    wc.lpszClassName = "BarTest";
    ASSERT_NE(win::RegisterClassExA(&wc), 0);
    // The two windows differ only in WS_VSCROLL, so plain shows what a window without a bar
    // answers.
    win::HWND bar = win::CreateWindowExA(0, "BarTest", "t", 0x00CA0000 | win::WS_VSCROLL, 0, 0, 530,
                                         329, nullptr, nullptr, nullptr, nullptr);
    win::HWND plain = win::CreateWindowExA(0, "BarTest", "t", 0x00CA0000, 0, 0, 530, 329, nullptr,
                                           nullptr, nullptr, nullptr);
    // The last position is nMax - nPage + 1, here 999 - 300 + 1 = 700, so the 900 asked for
    // becomes 700.
    win::SCROLLINFO si{sizeof(win::SCROLLINFO), win::SIF_ALL, 0, 999, 300, 900, 0};
    // A position past the last page is held at it.
    EXPECT_EQ(win::SetScrollInfo(bar, win::SB_VERT, &si, win::TRUE), 700);
    // Zeroed apart from its size and mask, so the values checked below can only come from the
    // call.
    win::SCROLLINFO got{sizeof(win::SCROLLINFO), win::SIF_ALL, 0, 0, 0, 0, 0};
    ASSERT_TRUE(win::GetScrollInfo(bar, win::SB_VERT, &got));
    EXPECT_EQ(got.nMax, 999);
    EXPECT_EQ(got.nPage, 300u);
    EXPECT_EQ(got.nPos, 700);
    // A page larger than the range is the range.
    si = {sizeof(win::SCROLLINFO), win::SIF_PAGE, 0, 0, 5000, 0, 0};
    // SIF_PAGE leaves the range at 0..999, so the page is cut from 5000 to 1000. The last position
    // is then 999 - 1000 + 1 = 0, which pulls the kept 700 down to 0; the nPos in si is not read.
    EXPECT_EQ(win::SetScrollInfo(bar, win::SB_VERT, &si, win::TRUE), 0);
    EXPECT_NE(kw::dump().find(" client=507x300 "), std::string::npos) << kw::dump();
    EXPECT_NE(kw::dump().find(" vscroll=0..999/1000 pos=0\n"), std::string::npos) << kw::dump();
    // Refusals: no window, no structure, another bar; no bar to ask about.
    EXPECT_EQ(win::SetScrollInfo(nullptr, win::SB_VERT, &si, win::TRUE), 0);
    EXPECT_EQ(win::SetScrollInfo(bar, win::SB_VERT, nullptr, win::TRUE), 0);
    EXPECT_EQ(win::SetScrollInfo(bar, 0, &si, win::TRUE), 0);
    EXPECT_FALSE(win::GetScrollInfo(plain, win::SB_VERT, &got));
    EXPECT_FALSE(win::GetScrollInfo(nullptr, win::SB_VERT, &got));
    EXPECT_FALSE(win::ScrollWindow(nullptr, 0, 10, nullptr, nullptr));
    // A rectangle scrolls pixels, not the children.
    ASSERT_NE(win::CreateWindowExA(0, "Static", "x", win::WS_CHILD | win::WS_VISIBLE, 5, 50, 10, 10,
                                   bar, nullptr, nullptr, nullptr),
              nullptr);
    win::RECT part{0, 0, 100, 100};
    EXPECT_TRUE(win::ScrollWindow(bar, 0, -20, &part, nullptr));
    EXPECT_EQ(kw::main_window()->children[0].y, 50);
    // Without a rectangle the child moves with the content: 50 - 20 = 30.
    EXPECT_TRUE(win::ScrollWindow(bar, 0, -20, nullptr, nullptr));
    EXPECT_EQ(kw::main_window()->children[0].y, 30);
}

TEST(WindowScrollScript, ScrollLines) {
    // Each script line becomes one step, whose number holds the scroll bar code for the word.
    auto steps = kw::user_parse_script("scroll down\nscroll bottom\nscroll pageup\n");
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0].op, kw::UserStep::Op::Scroll);
    EXPECT_EQ(steps[0].number, win::SB_LINEDOWN);
    EXPECT_EQ(steps[1].number, win::SB_BOTTOM);
    EXPECT_EQ(steps[2].number, win::SB_PAGEUP);
    // An unknown word and a missing one both throw, so a misspelt script stops instead of losing a
    // step.
    EXPECT_THROW(kw::user_parse_script("scroll sideways\n"), std::runtime_error);
    EXPECT_THROW(kw::user_parse_script("scroll\n"), std::runtime_error);
}

} // namespace
