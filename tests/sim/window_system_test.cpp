// The simulated window system through the win window calls: classes, creation,
// the control classes' messages, show and close, painting, input, the message queues
// and cross-thread sends, and the scripted user's reader.
#include <gtest/gtest.h>

#include <cstdlib>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sim/window/user.h"
#include "sim/window/window_system.h"
#include "win/base.h"
#include "win/window.h"

namespace {

namespace kw = kvsim::window;

// One call of test_proc as it came in. The thread is kept so that a test with several sending
// threads can check where the procedure ran.
struct seen_message {
    win::UINT msg;
    win::WPARAM wparam;
    win::LPARAM lparam;
    std::thread::id thread;
};

// Filled by test_proc without a lock. That holds only while the procedure runs on the thread that
// created the window, which is also the thread the tests read this from.
std::vector<seen_message> seen;
// A COLORREF keeps red in its lowest byte, so 0x0000FF is red.
win::COLORREF headline_color = 0x0000FF;
win::HWND headline = nullptr;

// Each message is recorded before it is handled, so count() also sees those answered here.
// WM_CLOSE is left to DefWindowProcA, which destroys the window and so leads to WM_DESTROY and the
// quit message.
win::LRESULT test_proc(win::HWND hwnd, win::UINT msg, win::WPARAM w, win::LPARAM l) {
    seen.push_back({msg, w, l, std::this_thread::get_id()});
    switch (msg) {
    case win::WM_DESTROY:
        // The code 7 comes back from pump(), so a test that expects 7 knows the loop ended through
        // this handler.
        win::PostQuitMessage(7);
        return 0;
    case win::WM_CTLCOLORSTATIC:
        win::SetBkColor(reinterpret_cast<win::HDC>(w), 0xFFFFFF);
        // Every static gets the white background, but only the headline gets a text colour.
        // Another static keeps the default black, which lets a test tell the two apart.
        if (reinterpret_cast<win::HWND>(l) == headline)
            win::SetTextColor(reinterpret_cast<win::HDC>(w), headline_color);
        return reinterpret_cast<win::LRESULT>(win::GetStockObject(win::NULL_BRUSH));
    default:
        return win::DefWindowProcA(hwnd, msg, w, l);
    }
}

int count(win::UINT msg) {
    int n = 0;
    for (const auto& m : seen)
        n += m.msg == msg ? 1 : 0;
    return n;
}

// Gives a class that registers without error, so a test can alter one field and put a refusal down
// to that field. The name is stored as a pointer and must stay valid until the class is
// registered; the tests pass literals.
win::WNDCLASSEXA test_class(const char* name) {
    win::WNDCLASSEXA wc = {};
    // sizeof would depend on the pointer width of the host, so the size comes from the constant
    // that registration accepts.
    wc.cbSize = win::WNDCLASSEXA_SIZE;
    wc.style = win::CS_HREDRAW | win::CS_VREDRAW;
    wc.lpfnWndProc = test_proc;
    wc.hInstance = kw::module_instance();
    wc.hIcon = win::LoadIconA(kw::module_instance(), win::MAKEINTRESOURCEA(32512));
    wc.lpszClassName = name;
    return wc;
}

// Each test starts from a reset window system with an empty record and no scripted user. Clicks,
// closes and message loops therefore happen only where a test asks for them.
class WindowSystem : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("KVSIM_PRESENTER", "none", 1); // headless even with a display
        kw::reset_for_tests();
        kw::Settings s;
        s.user = "none"; // the tests are the user
        kw::configure(s);
        seen.clear();
        headline = nullptr;
    }
    void TearDown() override {
        kw::reset_for_tests();
        // Puts the default settings back, so that the "none" user or the fault switches set by a
        // test do not carry over into the next one.
        kw::configure(kw::Settings{});
    }

    // Registers the class on each call, so it can be used once per test: a second call would fail
    // with the class already existing. The window starts hidden until ShowWindow is called.
    win::HWND make_main(int height = 300) {
        win::WNDCLASSEXA wc = test_class("TestMain");
        EXPECT_NE(win::RegisterClassExA(&wc), 0);
        return win::CreateWindowExA(0, "TestMain", "Title", 0x00CA0000, win::CW_USEDEFAULT,
                                    win::CW_USEDEFAULT, 530, height, nullptr, nullptr,
                                    kw::module_instance(), nullptr);
    }
    // All children share the rectangle 10,20,100x20, which the dump check relies on. A child has
    // no menu, so the menu argument carries its control id, and that id comes back in the low word
    // of WM_COMMAND.
    win::HWND make_child(win::HWND parent, const char* cls, const char* text, win::DWORD style,
                         int id = 0) {
        return win::CreateWindowExA(0, cls, text, style, 10, 20, 100, 20, parent,
                                    reinterpret_cast<win::HMENU>(static_cast<uintptr_t>(id)),
                                    nullptr, nullptr);
    }
    // Handles what is queued so far: up to a marker posted behind it.
    static void drain(win::HWND main) {
        // Posted messages come out in order, so once the marker returns, everything posted before
        // it has been dispatched. The marker is dispatched too and shows up in seen.
        win::PostMessageA(main, win::WM_USER + 5, 0, 0);
        win::MSG m;
        do {
            // A quit message makes GetMessageA return 0. The assertion then leaves drain() instead
            // of waiting for a marker that may no longer arrive.
            ASSERT_GT(win::GetMessageA(&m, nullptr, 0, 0), 0);
            win::DispatchMessageA(&m);
        } while (m.message != win::WM_USER + 5);
    }
    // Runs the loop until the quit message; returns its code.
    static int pump() {
        win::MSG m;
        // Testing for more than 0 ends the loop on the quit message, which gives 0, and also on an
        // error, which gives -1; a plain truth test would keep looping on -1.
        while (win::GetMessageA(&m, nullptr, 0, 0) > 0)
            win::DispatchMessageA(&m);
        return static_cast<int>(m.wParam);
    }
};

TEST_F(WindowSystem, RegistrationAndCreationRefusals) {
    win::WNDCLASSEXA wc = test_class("Refused");
    wc.cbSize = 80; // the 64-bit size: a 32-bit Windows refuses it
    EXPECT_EQ(win::RegisterClassExA(&wc), 0);
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);

    // The same structure is registered twice unchanged, so the second refusal can only come from
    // the name being taken.
    wc = test_class("Twice");
    EXPECT_NE(win::RegisterClassExA(&wc), 0);
    EXPECT_EQ(win::RegisterClassExA(&wc), 0);
    EXPECT_EQ(win::GetLastError(), win::ERROR_CLASS_ALREADY_EXISTS);

    EXPECT_EQ(win::CreateWindowExA(0, "NoSuchClass", "", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                                   nullptr),
              nullptr);
    EXPECT_EQ(win::GetLastError(), win::ERROR_CANNOT_FIND_WND_CLASS);
    // The Static class exists, so the lookup succeeds here. What is refused is a child window
    // without a parent, hence the different error code.
    EXPECT_EQ(win::CreateWindowExA(0, "Static", "", win::WS_CHILD, 0, 0, 10, 10, nullptr, nullptr,
                                   nullptr, nullptr),
              nullptr);
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_WINDOW_HANDLE);

    // The faults are switched on only now, after "Twice" has been registered. The creation below
    // therefore names a known class, and its failure comes from the setting, not from a failed
    // lookup.
    kw::Settings faults;
    faults.user = "none";
    faults.fail_register_class = true;
    faults.fail_create_window = true;
    kw::configure(faults);
    wc = test_class("Faulted");
    EXPECT_EQ(win::RegisterClassExA(&wc), 0);
    EXPECT_EQ(win::GetLastError(), win::ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(win::CreateWindowExA(0, "Twice", "", 0x00CA0000, 0, 0, 10, 10, nullptr, nullptr,
                                   nullptr, nullptr),
              nullptr);
    EXPECT_EQ(win::GetLastError(), win::ERROR_NOT_ENOUGH_MEMORY);
}

TEST_F(WindowSystem, ShowTellsTheWindowOnceAndCloseDestroysIt) {
    win::HWND main = make_main();
    ASSERT_NE(main, nullptr);
    // ShowWindow answers whether the window was visible before the call, not whether it succeeded:
    // FALSE the first time, TRUE the second.
    EXPECT_EQ(win::ShowWindow(main, win::SW_SHOWNORMAL), win::FALSE); // was hidden
    EXPECT_EQ(win::ShowWindow(main, win::SW_SHOW), win::TRUE);
    EXPECT_EQ(count(win::WM_SHOWWINDOW), 1);
    ASSERT_FALSE(seen.empty());
    // Being first in the record also shows that creating the window sent nothing to test_proc.
    EXPECT_EQ(seen[0].msg, win::WM_SHOWWINDOW);
    EXPECT_EQ(seen[0].wparam, static_cast<win::WPARAM>(win::TRUE));

    // Only the window's own thread may destroy it.
    win::BOOL destroyed = win::TRUE;
    // The last error belongs to the calling thread, so it has to be read inside the thread that
    // made the failing call. The join makes both results ready to read here.
    win::DWORD error = 0;
    std::thread other([&] {
        destroyed = win::DestroyWindow(main);
        error = win::GetLastError();
    });
    other.join();
    EXPECT_EQ(destroyed, win::FALSE);
    EXPECT_EQ(error, win::ERROR_ACCESS_DENIED);

    // The loop takes WM_CLOSE, the default handling destroys the window, WM_DESTROY posts quit
    // code 7 and pump() returns it. Afterwards the old handle must be refused.
    win::PostMessageA(main, win::WM_CLOSE, 0, 0);
    EXPECT_EQ(pump(), 7);
    EXPECT_EQ(count(win::WM_CLOSE), 1);
    EXPECT_EQ(count(win::WM_DESTROY), 1);
    EXPECT_FALSE(kw::main_window().has_value());
    EXPECT_EQ(win::SendMessageA(main, win::WM_CLOSE, 0, 0), 0);
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_WINDOW_HANDLE);
}

// One message to a control, with what it must answer and the state it must leave behind. The
// result describes the time before the message; pos, range_max and bar describe the time after it.
struct control_message {
    const char* what;
    win::UINT msg;
    win::WPARAM wparam;
    win::LPARAM lparam;
    win::LRESULT result; // the previous value Windows answers with
    int pos, range_max;
    win::COLORREF bar;
};

TEST_F(WindowSystem, ProgressBarMessagesAnswerThePreviousValue) {
    win::HWND main = make_main();
    win::HWND bar = make_child(main, "msctls_progress32", nullptr, 0x50000001);
    // All steps go to the same bar, so each builds on the one before and their order matters. With
    // the range at 0..50 and the position at 30, setting 80 answers 30 and stops at 50. Widening
    // the range to 0..100 afterwards leaves the position at 50. The first step also fixes the
    // starting range, since its answer is already 0..100.
    const control_message steps[] = {
        {"range 0..100", win::PBM_SETRANGE, 0, win::MAKELPARAM(0, 100), win::MAKELPARAM(0, 100), 0,
         100, win::CLR_DEFAULT},
        {"range 0..50", win::PBM_SETRANGE, 0, win::MAKELPARAM(0, 50), win::MAKELPARAM(0, 100), 0,
         50, win::CLR_DEFAULT},
        {"position 30", win::PBM_SETPOS, 30, 0, 0, 30, 50, win::CLR_DEFAULT},
        {"position past the range", win::PBM_SETPOS, 80, 0, 30, 50, 50, win::CLR_DEFAULT},
        {"red", win::PBM_SETBARCOLOR, 0, 0x0000FF, static_cast<win::LRESULT>(win::CLR_DEFAULT), 50,
         50, 0x0000FF},
        {"range 0..100 again", win::PBM_SETRANGE, 0, win::MAKELPARAM(0, 100),
         win::MAKELPARAM(0, 50), 50, 100, 0x0000FF},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(win::SendMessageA(bar, s.msg, s.wparam, s.lparam), s.result);
        auto t = kw::main_window();
        ASSERT_TRUE(t);
        // Stops the test before children[0] is read from an empty list.
        ASSERT_EQ(t->children.size(), 1u);
        EXPECT_EQ(t->children[0].pos, s.pos);
        EXPECT_EQ(t->children[0].range_max, s.range_max);
        EXPECT_EQ(t->children[0].bar_color, s.bar);
    }
}

TEST_F(WindowSystem, StaticsAskTheirParentForColoursWhenPainted) {
    win::HWND main = make_main();
    headline = make_child(main, "Static", "Headline", win::WS_CHILD | win::WS_VISIBLE);
    win::HWND other = make_child(main, "Static", "Other", win::WS_CHILD | win::WS_VISIBLE);
    win::HFONT bold = win::CreateFontA(18, 0, 0, 0, 700, 0, 0, 0, 1, 8, 0, 5, 2, "Segoe UI");
    win::SendMessageA(headline, win::WM_SETFONT, reinterpret_cast<win::WPARAM>(bold), 1);
    win::ShowWindow(main, win::SW_SHOW);
    // Paints at once, without a message loop. The colour requests are therefore in seen by the
    // time they are counted below.
    win::UpdateWindow(main);

    int asked = 0;
    for (const auto& m : seen)
        if (m.msg == win::WM_CTLCOLORSTATIC) {
            ++asked;
            EXPECT_TRUE(reinterpret_cast<win::HWND>(m.lparam) == headline ||
                        reinterpret_cast<win::HWND>(m.lparam) == other);
        }
    // Two statics and one request each: a single paint must not ask twice for the same control.
    EXPECT_EQ(asked, 2);
    auto t = kw::main_window();
    ASSERT_TRUE(t);
    // These colours come from the answers of test_proc during the paint: red for the headline, and
    // the untouched black for the other static.
    EXPECT_EQ(t->children[0].text_color, 0x0000FFu);
    EXPECT_EQ(t->children[1].text_color, 0x000000u);
    EXPECT_TRUE(t->children[0].hollow_brush);
    ASSERT_TRUE(t->children[0].font);
    EXPECT_EQ(t->children[0].font->height, 18);
    EXPECT_EQ(t->children[0].font->weight, 700);
    EXPECT_EQ(t->children[0].font->face, "Segoe UI");
    EXPECT_TRUE(t->has_app_icon);
    // Only the headline's entry is searched for, so the rest of the dump may change without
    // breaking this test. The whole dump is printed when the search fails.
    std::string d = kw::dump(*t);
    EXPECT_NE(d.find("static id=0 rect=10,20,100x20 visible enabled font=\"Segoe UI\"/18/700 "
                     "color=0000FF text=\"Headline\""),
              std::string::npos)
        << d;

    // A new text is painted again; an unchanged one is not.
    seen.clear();
    win::SetWindowTextA(other, "Changed");
    win::UpdateWindow(main);
    EXPECT_EQ(count(win::WM_CTLCOLORSTATIC), 1);
}

TEST_F(WindowSystem, ClicksReachTheParentOnlyFromEnabledVisibleButtons) {
    win::HWND main = make_main();
    win::HWND start = make_child(main, "BUTTON", "Start", 0x50010000, 3);
    win::HWND exit = make_child(main, "BUTTON", "Exit", 0x50010000, 99);
    win::ShowWindow(main, win::SW_SHOW);
    // EnableWindow answers whether the window was disabled before. That gives FALSE here, and TRUE
    // further down when Exit is enabled again.
    EXPECT_EQ(win::EnableWindow(exit, win::FALSE), win::FALSE);
    win::ShowWindow(start, win::SW_HIDE);
    kw::click(exit);
    kw::click(start);
    // Handles whatever these two clicks queued while Exit is still disabled and Start still
    // hidden. Without it, a leftover could be handled after both are usable again and hide a wrong
    // result.
    drain(main);
    win::ShowWindow(start, win::SW_SHOW);
    EXPECT_EQ(win::EnableWindow(exit, win::TRUE), win::TRUE);
    kw::click(start);
    kw::click(exit);
    // Goes into the queue behind the clicks, so pump() handles both before the window is
    // destroyed.
    win::PostMessageA(main, win::WM_CLOSE, 0, 0);
    pump();
    std::vector<int> ids;
    for (const auto& m : seen)
        if (m.msg == win::WM_COMMAND) {
            EXPECT_EQ(win::HIWORD(m.wparam), win::BN_CLICKED);
            ids.push_back(win::LOWORD(m.wparam));
        }
    // The ids must appear once each, in click order. A refused click that got through would add a
    // 99 or a 3 in front.
    EXPECT_EQ(ids, (std::vector<int>{3, 99}));
}

TEST_F(WindowSystem, AGreyedCloseIgnoresTheCloseBox) {
    win::HWND main = make_main();
    win::ShowWindow(main, win::SW_SHOW);
    // FALSE asks for the window's own system menu, so that changes to it take effect; TRUE would
    // reset the menu instead.
    win::HMENU menu = win::GetSystemMenu(main, win::FALSE);
    ASSERT_NE(menu, nullptr);
    // EnableMenuItem answers the item's previous state, and -1 for an item the menu does not have.
    // The old state is therefore MF_ENABLED here, and greyed and disabled in the later call.
    EXPECT_EQ(win::EnableMenuItem(menu, win::SC_CLOSE, win::MF_GRAYED | win::MF_DISABLED),
              static_cast<win::BOOL>(win::MF_ENABLED));
    EXPECT_EQ(win::EnableMenuItem(menu, 0x1234, win::MF_GRAYED), -1);
    EXPECT_FALSE(kw::main_window()->close_enabled);
    kw::press_close_box();
    drain(main);
    EXPECT_EQ(count(win::WM_CLOSE), 0);
    EXPECT_TRUE(kw::main_window().has_value());

    EXPECT_EQ(win::EnableMenuItem(menu, win::SC_CLOSE, win::MF_ENABLED),
              static_cast<win::BOOL>(win::MF_GRAYED | win::MF_DISABLED));
    // The same press now closes the window, which shows that the earlier one was stopped by the
    // greyed item and not simply lost.
    kw::press_close_box();
    EXPECT_EQ(pump(), 7);
    EXPECT_EQ(count(win::WM_CLOSE), 1);
}

TEST_F(WindowSystem, IconsAndCursors) {
    EXPECT_NE(win::LoadIconA(kw::module_instance(), win::MAKEINTRESOURCEA(32512)), nullptr);
    // The number 32512 names two different icons: one of the system when the instance is null, and
    // one of the program when its own instance is given.
    win::HICON system = win::LoadIconA(nullptr, win::MAKEINTRESOURCEA(32512));
    EXPECT_NE(system, nullptr);
    EXPECT_NE(system, win::LoadIconA(kw::module_instance(), win::MAKEINTRESOURCEA(32512)));
    EXPECT_EQ(win::LoadIconA(kw::module_instance(), win::MAKEINTRESOURCEA(101)), nullptr);
    EXPECT_EQ(win::GetLastError(), win::ERROR_RESOURCE_NAME_NOT_FOUND);
    EXPECT_NE(win::LoadCursorA(nullptr, win::MAKEINTRESOURCEA(32512)), nullptr);

    // A class registered with the system icon shows the default one.
    win::WNDCLASSEXA wc = test_class("NoIcon");
    wc.hIcon = system;
    ASSERT_NE(win::RegisterClassExA(&wc), 0);
    win::CreateWindowExA(0, "NoIcon", "", 0x00CA0000, 0, 0, 530, 200, nullptr, nullptr, nullptr,
                         nullptr);
    // A window made from test_class() unchanged reports an application icon, so the answer depends
    // on which icon the class holds, not on whether it has one.
    EXPECT_FALSE(kw::main_window()->has_app_icon);
}

// Update threads set texts and positions and switch the Exit button while the window's
// own thread runs its loop: every send is carried out on that thread, each sender
// waits for its own, and none is lost.
TEST_F(WindowSystem, ConcurrentSendsAreCarriedOutByTheOwnersLoop) {
    win::HWND main = make_main();
    win::HWND label_a = make_child(main, "Static", "", win::WS_CHILD | win::WS_VISIBLE);
    win::HWND label_b = make_child(main, "Static", "", win::WS_CHILD | win::WS_VISIBLE);
    win::HWND bar = make_child(main, "msctls_progress32", nullptr, 0x50000001);
    win::HWND exit = make_child(main, "BUTTON", "Exit", 0x50010000, 99);
    win::ShowWindow(main, win::SW_SHOW);
    // This thread creates the windows and runs pump(), so every recorded message must carry its
    // id.
    const std::thread::id owner = std::this_thread::get_id();

    constexpr int rounds = 200;
    std::atomic<int> finished{0};
    auto worker = [&](win::HWND label, char tag) {
        // The upper bound is included, so each worker makes 201 rounds, from 0 to 200.
        for (int i = 0; i <= rounds; ++i) {
            std::string text = std::string(1, tag) + std::to_string(i);
            EXPECT_EQ(win::SetWindowTextA(label, text.c_str()), win::TRUE);
            // The remainder keeps the position within 0..100, the bar's starting range, so no
            // value is cut off.
            win::SendMessageA(bar, win::PBM_SETPOS, static_cast<win::WPARAM>(i % 101), 0);
            win::EnableWindow(exit, i % 2 == 0 ? win::TRUE : win::FALSE);
            // A message to the window itself runs its procedure on the owner's thread.
            win::SendMessageA(main, win::WM_USER + 1, static_cast<win::WPARAM>(tag), 0);
        }
        // The counter goes up only after a worker's last send has returned, and only one worker
        // can see it reach 2. The close therefore comes after all sends; an earlier one would
        // destroy the window while the other worker still used it.
        if (++finished == 2)
            win::PostMessageA(main, win::WM_CLOSE, 0, 0);
    };
    std::thread a(worker, label_a, 'a');
    std::thread b(worker, label_b, 'b');
    // The loop has to run before the joins. The workers wait in their sends until this thread
    // carries them out, so joining first would block all three threads forever.
    EXPECT_EQ(pump(), 7);
    a.join();
    b.join();

    int user_messages = 0;
    for (const auto& m : seen) {
        EXPECT_EQ(m.thread, owner);
        user_messages += m.msg == win::WM_USER + 1 ? 1 : 0;
    }
    // Two workers with 201 rounds each give 402 messages; a lost or repeated send would change the
    // sum.
    EXPECT_EQ(user_messages, 2 * (rounds + 1));
}

TEST_F(WindowSystem, ThreadSendsWaitWhileHeld) {
    win::HWND main = make_main();
    win::HWND label = make_child(main, "Static", "before", win::WS_CHILD | win::WS_VISIBLE);
    win::ShowWindow(main, win::SW_SHOW);
    // Set before the thread starts, so its send cannot be carried out by the GetMessageA call
    // below.
    kw::hold_sends(true);
    std::atomic<bool> returned{false};
    std::thread t([&] {
        win::SetWindowTextA(label, "after");
        returned = true;
        win::PostMessageA(main, win::WM_CLOSE, 0, 0);
    });
    // Waits until the send is really pending. Otherwise the checks below could pass just because
    // the thread had not got that far.
    while (kw::pending_sends() == 0)
        kw::wait_for_change(kw::generation(), 10);
    // Posted messages still flow while sends are held.
    win::PostMessageA(main, win::WM_USER + 5, 0, 0);
    win::MSG m;
    ASSERT_GT(win::GetMessageA(&m, nullptr, 0, 0), 0);
    EXPECT_EQ(m.message, win::WM_USER + 5);
    // The thread sets this flag only after SetWindowTextA returns, so false means the sender is
    // still waiting. The unchanged text shows the same from the window's side.
    EXPECT_FALSE(returned);
    EXPECT_EQ(kw::main_window()->children[0].text, "before");
    // From here pump() can carry out the held send. That frees the thread, which sets its flag and
    // posts the WM_CLOSE that ends the loop.
    kw::hold_sends(false);
    EXPECT_EQ(pump(), 7);
    t.join();
    EXPECT_TRUE(returned);
}

// A script line and the step it must become. Fields a command does not use stay 0 or empty. The
// meaning of number follows the command: an id, a position, which of several matching texts, or
// how many sends to wait for.
struct script_case {
    const char* text;
    kw::UserStep::Op op;
    kw::UserStep::By by;
    int number;
    const char* selector_text;
    const char* state;
    const char* value;
};

class UserScript : public ::testing::TestWithParam<script_case> {};

TEST_P(UserScript, ReadsItsLine) {
    const script_case& c = GetParam();
    auto steps = kw::user_parse_script(std::string("# a comment\n\n") + c.text + "\n");
    ASSERT_EQ(steps.size(), 1u);
    const kw::UserStep& s = steps[0];
    EXPECT_EQ(s.op, c.op);
    EXPECT_EQ(s.by, c.by);
    EXPECT_EQ(s.number, c.number);
    EXPECT_EQ(s.text, c.selector_text);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.value, c.value);
    EXPECT_EQ(s.line, 3);
}

using Op = kw::UserStep::Op;
using By = kw::UserStep::By;
// A text without a match number means the first match, so "Start" alone gives 1 and "Start"/2
// gives 2. The file name is optional for dump but required for history. Quotes escaped inside a
// text come out without their backslashes.
INSTANTIATE_TEST_SUITE_P(
    Lines, UserScript,
    ::testing::Values(
        script_case{"click #99", Op::Click, By::Id, 99, "", "", ""},
        script_case{"click \"Start\"/2", Op::Click, By::Text, 2, "Start", "", ""},
        script_case{"click \"Start\"", Op::Click, By::Text, 1, "Start", "", ""},
        script_case{"close", Op::Close, By::None, 0, "", "", ""},
        script_case{"wait #99 disabled", Op::WaitState, By::Id, 99, "", "disabled", ""},
        script_case{"wait @4 text \"Firmware update FAILED.\"", Op::WaitText, By::Position, 4, "",
                    "", "Firmware update FAILED."},
        script_case{"wait @4 contains \"say \\\"hi\\\"\"", Op::WaitContains, By::Position, 4, "",
                    "", "say \"hi\""},
        script_case{"wait idle", Op::WaitIdle, By::None, 0, "", "", ""},
        script_case{"wait sends 2", Op::WaitSends, By::None, 2, "", "", ""},
        script_case{"wait file go.flag", Op::WaitFile, By::None, 0, "", "", "go.flag"},
        script_case{"dump", Op::Dump, By::None, 0, "", "", ""},
        script_case{"dump tree.txt", Op::Dump, By::None, 0, "", "", "tree.txt"},
        script_case{"history texts.txt", Op::History, By::None, 0, "", "", "texts.txt"},
        script_case{"hold", Op::Hold, By::None, 0, "", "", ""},
        script_case{"release", Op::Release, By::None, 0, "", "", ""}));

TEST(UserScriptRefusals, NameTheLine) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"press #1", "line 1: unknown command \"press\""},
        {"click Start", "line 1: a control (#id, @position or \"text\") is expected"},
        {"click @0", "line 1: positions count from 1"},
        {"click \"Start\"/0", "line 1: matches count from 1"},
        {"click \"Start", "line 1: unterminated text"},
        {"click #x", "line 1: a number is expected"},
        {"wait #99 pressed",
         "line 1: wait for enabled, disabled, visible, hidden, text or contains"},
        {"wait later", "line 1: wait for a control, idle, sends or a file"},
        {"wait file", "line 1: a file is expected"},
        {"history", "line 1: a file is expected"},
        {"close now", "line 1: unexpected \"now\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            kw::user_parse_script(c.text);
            // Reached only when the reader did not throw. The failure is recorded and the loop
            // goes on to the remaining cases.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(WindowSettings, MachineFileRefusals) {
    // Each of these inputs has one thing wrong: an array in place of an object, an empty user, a
    // number where true or false is needed, and an unknown presenter.
    EXPECT_THROW(kw::Settings::from_json(kvsim::json::array()), kvsim::MachineError);
    EXPECT_THROW(kw::Settings::from_json({{"user", ""}}), kvsim::MachineError);
    EXPECT_THROW(kw::Settings::from_json({{"fail_create_window", 1}}), kvsim::MachineError);
    EXPECT_THROW(kw::Settings::from_json({{"presenter", "fltk"}}), kvsim::MachineError);
    // One switch is true and the other false, so the test shows that the values are read, not just
    // the presence of the keys.
    auto s = kw::Settings::from_json(
        {{"user", "script.txt"}, {"fail_register_class", true}, {"fail_create_window", false}});
    EXPECT_EQ(s.user, "script.txt");
    EXPECT_TRUE(s.fail_register_class);
    EXPECT_FALSE(s.fail_create_window);
}

} // namespace
