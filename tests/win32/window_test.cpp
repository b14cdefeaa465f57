// The window calls of the Windows backend against the real API (Wine's, on the virtual
// display): a class registered with a surface window procedure gets its messages with
// their parameters, through sends, posts and the message loop.
#include "win/win.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Registers a window class whose procedure is probe_proc, creates one window and drives it with a
// direct send and with queued messages. probe_proc appends each probe message to the shared vector
// seen, which the first test clears and then reads back in order, the sent one before the posted
// one. WM_CLOSE leads through the default handling to the window's destruction, and the quit
// message that follows stops the loop. The other tests need no window: they cover null records and
// system resources.
struct seen_message {
    win::HWND window;
    win::UINT message;
    win::WPARAM wparam;
    win::LPARAM lparam;
};
std::vector<seen_message> seen;

// Numbers from WM_USER up are private to a window class, so seen holds only what the test itself
// sent.
constexpr win::UINT probe_message = win::WM_USER + 0x55;

win::LRESULT probe_proc(win::HWND window, win::UINT message, win::WPARAM wparam,
                        win::LPARAM lparam) {
    if (message == probe_message) {
        seen.push_back({window, message, wparam, lparam});
        // Derived from wparam, so the sender can tell that this very result travelled back:
        // 0x80000001 returns 0x80000000.
        return static_cast<win::LRESULT>(wparam) - 1;
    }
    if (message == win::WM_DESTROY) {
        // The 7 comes back as the wParam of WM_QUIT, where the loop test looks for it.
        win::PostQuitMessage(7);
        return 0;
    }
    return win::DefWindowProcA(window, message, wparam, lparam);
}

TEST(Windows, ASurfaceProcedureGetsItsMessagesThroughSendPostAndTheLoop) {
    win::WNDCLASSEXA c{};
    c.cbSize = win::WNDCLASSEXA_SIZE;
    c.lpfnWndProc = probe_proc;
    c.hCursor = win::LoadCursorA(nullptr, win::MAKEINTRESOURCEA(win::IDC_ARROW_ID));
    c.lpszClassName = "kvwin32 probe window";
    ASSERT_NE(win::RegisterClassExA(&c), 0) << "error " << win::GetLastError();
    // Twice is refused, as Windows does.
    EXPECT_EQ(win::RegisterClassExA(&c), 0);
    EXPECT_EQ(win::GetLastError(), win::ERROR_CLASS_ALREADY_EXISTS);

    win::HWND window = win::CreateWindowExA(0, c.lpszClassName, "kvwin32", win::WS_OVERLAPPED, 0, 0,
                                            100, 100, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr) << "error " << win::GetLastError();

    seen.clear();
    // A send runs the procedure before it returns, so seen can be read at once, without a loop.
    // The set top bit and the negative lparam would show a value cut short on the way.
    EXPECT_EQ(win::SendMessageA(window, probe_message, 0x80000001u, -2), 0x80000000);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].window, window);
    EXPECT_EQ(seen[0].wparam, 0x80000001u);
    EXPECT_EQ(seen[0].lparam, -2);

    // Posting only queues. The probe must go in before WM_CLOSE, because a destroyed window would
    // no longer receive it.
    EXPECT_NE(win::PostMessageA(window, probe_message, 5, 6), win::FALSE);
    EXPECT_NE(win::PostMessageA(window, win::WM_CLOSE, 0, 0), win::FALSE);
    win::MSG msg{};
    win::BOOL got = 0;
    // GetMessageA returns 0 for WM_QUIT and -1 for an error; both end the loop, and the check
    // after it tells which it was. The window filter is null because WM_QUIT belongs to the
    // thread, not to a window.
    while ((got = win::GetMessageA(&msg, nullptr, 0, 0)) > 0) {
        win::TranslateMessage(&msg);
        win::DispatchMessageA(&msg);
    }
    EXPECT_EQ(got, 0);
    EXPECT_EQ(msg.message, win::WM_QUIT);
    EXPECT_EQ(msg.wParam, 7u);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].wparam, 5u);
    EXPECT_EQ(seen[1].lparam, 6);
}

TEST(Windows, NoRecordIsRefusedBeforeWindowsSeesIt) {
    win::SetLastError(0);
    EXPECT_EQ(win::RegisterClassExA(nullptr), 0);
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
    // Failure is -1 here, since 0 would read as WM_QUIT.
    EXPECT_EQ(win::GetMessageA(nullptr, nullptr, 0, 0), -1);
    EXPECT_EQ(win::TranslateMessage(nullptr), win::FALSE);
    EXPECT_EQ(win::DispatchMessageA(nullptr), 0);
}

TEST(Windows, TheProgramsIconAndTheSystemsResources) {
    // The test program carries no icon 32512: Windows says so.
    EXPECT_EQ(win::LoadIconA(nullptr, win::MAKEINTRESOURCEA(0x7ABC)), nullptr);
    EXPECT_NE(win::LoadCursorA(nullptr, win::MAKEINTRESOURCEA(win::IDC_ARROW_ID)), nullptr);
    EXPECT_NE(win::GetStockObject(win::NULL_BRUSH), nullptr);
    // This only describes a font; the face is matched when it is selected into a device context,
    // so the handle does not depend on Segoe UI being installed.
    win::HFONT font = win::CreateFontA(18, 0, 0, 0, win::FW_BOLD, 0, 0, 0, win::DEFAULT_CHARSET,
                                       win::OUT_OUTLINE_PRECIS, win::CLIP_DEFAULT_PRECIS,
                                       win::CLEARTYPE_QUALITY, win::VARIABLE_PITCH, "Segoe UI");
    EXPECT_NE(font, nullptr);
}

} // namespace
