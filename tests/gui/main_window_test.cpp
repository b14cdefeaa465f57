// The main window's control ids and the window procedure's answers to the messages it
// handles, through the simulated window system.
#include <gtest/gtest.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "app/run_state.h"
#include "gui/main_window.h"
#include "sim/window/window_system.h"
#include "support/log_capture.h"
#include "win/window.h"

namespace {

// Start ids are the record numbers, except that from record 99 on they move up by one:
// 99 is Exit's.
TEST(MainWindowIds, StartButtonsNeverTakeTheExitId) {
    const struct {
        uint32_t record;
        win::WORD id;
    } ids[] = {{0, 0}, {1, 1}, {98, 98}, {99, 100}, {100, 101}, {127, 128}};
    for (const auto& c : ids) {
        EXPECT_EQ(gui_start_button_id(c.record), c.id) << c.record;
        uint32_t back = 0;
        ASSERT_TRUE(gui_record_of_start_button(c.id, 128, &back)) << c.id;
        EXPECT_EQ(back, c.record);
    }
    uint32_t record = 7;
    EXPECT_FALSE(gui_record_of_start_button(GUI_EXIT_ID, 128, &record));
    EXPECT_FALSE(gui_record_of_start_button(5, 5, &record));    // past the records
    EXPECT_FALSE(gui_record_of_start_button(100, 99, &record)); // record 99 of 99 records
    EXPECT_TRUE(gui_record_of_start_button(100, 100, &record));
    EXPECT_EQ(record, 99u);
    EXPECT_FALSE(gui_record_of_start_button(200, 150, &record)); // record 199 of 150
}

class MainWindowProc : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("KVSIM_PRESENTER", "none", 1); // headless even with a display
        kvsim::window::reset_for_tests();
        kvsim::window::Settings s;
        s.user = "none";
        kvsim::window::configure(s);
        saved_run = app_run;
        saved_count = update_record_count;
        update_record_count = 3;
        gui_window = gui_window_state{};
    }
    void TearDown() override {
        app_run = saved_run;
        update_record_count = saved_count;
        gui_window = gui_window_state{};
        kvsim::window::reset_for_tests();
        kvsim::window::configure(kvsim::window::Settings{});
    }
    run_state saved_run{};
    uint32_t saved_count = 0;
};

TEST_F(MainWindowProc, ButtonsWithoutARecordAndOtherNotifications) {
    log_capture log;
    log_level = 20;
    // A notification other than a click is no click.
    EXPECT_EQ(gui_main_window_proc(nullptr, win::WM_COMMAND, win::MAKEWPARAM(1, 5), 0), 0);
    // An id past the records, and the one just past them.
    EXPECT_EQ(gui_main_window_proc(nullptr, win::WM_COMMAND, win::MAKEWPARAM(150, 0), 0), 0);
    EXPECT_EQ(gui_main_window_proc(nullptr, win::WM_COMMAND, win::MAKEWPARAM(3, 0), 0), 0);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "Button clicked - 0096h.\n",
                               "Unrecognized button click.\n",
                               "Button clicked - 0003h.\n",
                               "Unrecognized button click.\n",
                           }));
}

// The colours the procedure hands a static that is painted: white behind every text,
// red for a warning headline and the backup notice only.
TEST_F(MainWindowProc, WarningTextsAreRed) {
    win::WNDCLASSEXA wc = {};
    wc.cbSize = win::WNDCLASSEXA_SIZE;
    wc.lpfnWndProc = gui_main_window_proc;
    wc.lpszClassName = "ColourTest";
    ASSERT_NE(win::RegisterClassExA(&wc), 0);
    win::HWND main = win::CreateWindowExA(0, "ColourTest", "t", 0x00CA0000, 0, 0, 530, 200, nullptr,
                                          nullptr, nullptr, nullptr);
    auto make = [&](const char* text) {
        return win::CreateWindowExA(0, "Static", text, win::WS_CHILD | win::WS_VISIBLE, 0, 0, 10,
                                    10, main, nullptr, nullptr, nullptr);
    };
    gui_window.headline = make("headline");
    gui_window.backup_notice = make("notice");
    make("row");
    gui_window.laid_out = true; // no layout on the show below

    const struct {
        bool internal_release, power_headline;
        win::COLORREF headline;
    } cases[] = {
        {false, false, 0x000000}, // Brem and Ostrin: the caption
        {false, true, 0x0000FF},  // Generic: the power headline
        {true, false, 0x0000FF},  // any edition's internal release
    };
    win::ShowWindow(main, win::SW_SHOW);
    for (const auto& c : cases) {
        app_run.internal_release = c.internal_release;
        app_run.profile.power_headline = c.power_headline;
        for (win::HWND control : {gui_window.headline, gui_window.backup_notice})
            win::SetWindowTextA(control, "again"); // painted anew
        win::SetWindowTextA(kvsim::window::main_window()->children[2].hwnd, "again");
        win::UpdateWindow(main);
        auto t = kvsim::window::main_window();
        ASSERT_TRUE(t);
        EXPECT_EQ(t->children[0].text_color, c.headline);
        EXPECT_EQ(t->children[1].text_color, 0x0000FFu);
        EXPECT_EQ(t->children[2].text_color, 0x000000u);
        for (const auto& child : t->children) {
            EXPECT_EQ(child.bk_color, 0xFFFFFFu);
            EXPECT_TRUE(child.hollow_brush);
        }
    }
}

} // namespace
