// The window calls over user32 and gdi32.
#include <mutex>
#include <vector>

#include "win32/native.h"

namespace kvwin32 {
namespace {

// The surface's window procedures have the C++ calling convention, Windows calls
// window procedures as stdcall: every class the tool registers gets one native
// procedure, which finds the tool's by the class's atom. Classes are few and
// registered once; the lookup runs for every message of their windows.
struct class_proc {
    ::ATOM atom;
    win::WNDPROC proc;
};
// Guards class_procs between registration and the lookup made for each message. It is not
// recursive, so it must never be held while a window procedure runs.
std::mutex class_procs_lock;
std::vector<class_proc> class_procs;

// GCW_ATOM yields the same atom that RegisterClassExA returned for the window's class, which is
// why the atom can serve as the key. The procedure is returned by value and the lock ends here, so
// the tool's procedure is free to register classes or send messages.
win::WNDPROC proc_of(::HWND window) {
    auto atom = static_cast<::ATOM>(::GetClassWord(window, GCW_ATOM));
    std::lock_guard<std::mutex> hold(class_procs_lock);
    for (const class_proc& c : class_procs)
        if (c.atom == atom)
            return c.proc;
    return nullptr;
}

::LRESULT CALLBACK window_trampoline(::HWND window, ::UINT message, ::WPARAM wparam,
                                     ::LPARAM lparam) {
    win::WNDPROC proc = proc_of(window);
    // Covers a window whose class has no recorded procedure; its messages get the default
    // handling.
    if (proc == nullptr)
        return ::DefWindowProcA(window, message, wparam, lparam);
    return proc(native<win::HWND>(window), message, wparam, lparam);
}

::MSG native_msg(const win::MSG& ours) {
    ::MSG m{};
    m.hwnd = native<::HWND>(ours.hwnd);
    m.message = ours.message;
    m.wParam = ours.wParam;
    m.lParam = ours.lParam;
    m.time = ours.time;
    m.pt.x = ours.pt.x;
    m.pt.y = ours.pt.y;
    return m;
}

} // namespace
} // namespace kvwin32

namespace win {

using kvwin32::native;

ATOM RegisterClassExA(const WNDCLASSEXA* lpwcx) {
    // Checked here because the fields are read before Windows sees the pointer.
    if (lpwcx == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    ::WNDCLASSEXA c{};
    c.cbSize = lpwcx->cbSize;
    c.style = lpwcx->style;
    // A null procedure stays null, so that Windows judges it and the trampoline does not hide it.
    c.lpfnWndProc = lpwcx->lpfnWndProc != nullptr ? kvwin32::window_trampoline : nullptr;
    c.cbClsExtra = lpwcx->cbClsExtra;
    c.cbWndExtra = lpwcx->cbWndExtra;
    c.hInstance = native<::HINSTANCE>(lpwcx->hInstance);
    c.hIcon = native<::HICON>(lpwcx->hIcon);
    c.hCursor = native<::HCURSOR>(lpwcx->hCursor);
    c.hbrBackground = native<::HBRUSH>(lpwcx->hbrBackground);
    c.lpszMenuName = lpwcx->lpszMenuName;
    c.lpszClassName = lpwcx->lpszClassName;
    c.hIconSm = native<::HICON>(lpwcx->hIconSm);
    // Held across the registration, so that no window of the class can look its
    // procedure up before it is recorded.
    std::lock_guard<std::mutex> hold(kvwin32::class_procs_lock);
    // Registering a class creates no window, so no message comes back through the trampoline to
    // wait for the lock held here.
    ATOM atom = ::RegisterClassExA(&c);
    // Zero means failure and must not be recorded: GetClassWord also returns 0 when it fails, and
    // such a lookup would then match the entry.
    if (atom != 0)
        kvwin32::class_procs.push_back({atom, lpwcx->lpfnWndProc});
    return atom;
}

// The window procedure already runs inside this call, for WM_CREATE among others, so the class has
// to be registered and the state it uses ready beforehand. lpParam reaches it inside the system's
// own CREATESTRUCT. For a child window hMenu carries the control's ID.
HWND CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int X,
                     int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu,
                     HINSTANCE hInstance, LPVOID lpParam) {
    return native<HWND>(::CreateWindowExA(dwExStyle, lpClassName, lpWindowName, dwStyle, X, Y,
                                          nWidth, nHeight, native<::HWND>(hWndParent),
                                          native<::HMENU>(hMenu), native<::HINSTANCE>(hInstance),
                                          lpParam));
}

// The result tells whether the window was visible before, not whether the call succeeded.
BOOL ShowWindow(HWND hWnd, int nCmdShow) {
    return ::ShowWindow(native<::HWND>(hWnd), nCmdShow);
}

BOOL UpdateWindow(HWND hWnd) {
    return ::UpdateWindow(native<::HWND>(hWnd));
}

BOOL DestroyWindow(HWND hWnd) {
    return ::DestroyWindow(native<::HWND>(hWnd));
}

LRESULT DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    return ::DefWindowProcA(native<::HWND>(hWnd), Msg, wParam, lParam);
}

// The result has three outcomes despite its BOOL type: -1 for an error, 0 for WM_QUIT, anything
// else for a message. A loop therefore tests for greater than 0; a plain truth test would keep
// running on errors.
BOOL GetMessageA(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    if (lpMsg == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    ::MSG m{};
    BOOL result = ::GetMessageA(&m, native<::HWND>(hWnd), wMsgFilterMin, wMsgFilterMax);
    lpMsg->hwnd = native<HWND>(m.hwnd);
    lpMsg->message = m.message;
    lpMsg->wParam = m.wParam;
    lpMsg->lParam = m.lParam;
    lpMsg->time = m.time;
    lpMsg->pt.x = m.pt.x;
    lpMsg->pt.y = m.pt.y;
    return result;
}

// Belongs before DispatchMessageA in the loop: it posts character messages for key presses and
// leaves the caller's message as it was.
BOOL TranslateMessage(const MSG* lpMsg) {
    if (lpMsg == nullptr)
        return FALSE;
    ::MSG m = kvwin32::native_msg(*lpMsg);
    return ::TranslateMessage(&m);
}

// Windows calls the trampoline from here, which calls the tool's procedure; that procedure's
// result is what comes back.
LRESULT DispatchMessageA(const MSG* lpMsg) {
    if (lpMsg == nullptr)
        return 0;
    ::MSG m = kvwin32::native_msg(*lpMsg);
    return ::DispatchMessageA(&m);
}

// Only queues the message and returns at once, whereas SendMessageA returns after the window
// procedure has handled it.
BOOL PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    return ::PostMessageA(native<::HWND>(hWnd), Msg, wParam, lParam);
}

LRESULT SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    return ::SendMessageA(native<::HWND>(hWnd), Msg, wParam, lParam);
}

void PostQuitMessage(int nExitCode) {
    ::PostQuitMessage(nExitCode);
}

BOOL SetWindowTextA(HWND hWnd, LPCSTR lpString) {
    return ::SetWindowTextA(native<::HWND>(hWnd), lpString);
}

// Nonzero means the window was disabled before the call; it is no sign of success.
BOOL EnableWindow(HWND hWnd, BOOL bEnable) {
    return ::EnableWindow(native<::HWND>(hWnd), bEnable);
}

// With bRevert FALSE this returns a menu the caller may change, as with EnableMenuItem; with TRUE
// it restores the default menu and returns null.
HMENU GetSystemMenu(HWND hWnd, BOOL bRevert) {
    return native<HMENU>(::GetSystemMenu(native<::HWND>(hWnd), bRevert));
}

BOOL EnableMenuItem(HMENU hMenu, UINT uIDEnableItem, UINT uEnable) {
    return ::EnableMenuItem(native<::HMENU>(hMenu), uIDEnableItem, uEnable);
}

// The font belongs to the caller and has to outlive its use by any control it was set on.
HFONT CreateFontA(int cHeight, int cWidth, int cEscapement, int cOrientation, int cWeight,
                  DWORD bItalic, DWORD bUnderline, DWORD bStrikeOut, DWORD iCharSet,
                  DWORD iOutPrecision, DWORD iClipPrecision, DWORD iQuality, DWORD iPitchAndFamily,
                  LPCSTR pszFaceName) {
    return native<HFONT>(::CreateFontA(cHeight, cWidth, cEscapement, cOrientation, cWeight, bItalic,
                                       bUnderline, bStrikeOut, iCharSet, iOutPrecision,
                                       iClipPrecision, iQuality, iPitchAndFamily, pszFaceName));
}

COLORREF SetTextColor(HDC hdc, COLORREF color) {
    return ::SetTextColor(native<::HDC>(hdc), color);
}

COLORREF SetBkColor(HDC hdc, COLORREF color) {
    return ::SetBkColor(native<::HDC>(hdc), color);
}

HGDIOBJ GetStockObject(int i) {
    return native<HGDIOBJ>(::GetStockObject(i));
}

int SetScrollInfo(HWND hwnd, int nBar, const SCROLLINFO* lpsi, BOOL redraw) {
    if (lpsi == nullptr)
        return ::SetScrollInfo(native<::HWND>(hwnd), nBar, nullptr, redraw);
    ::SCROLLINFO si{lpsi->cbSize, lpsi->fMask, lpsi->nMin,     lpsi->nMax,
                    lpsi->nPage,  lpsi->nPos,  lpsi->nTrackPos};
    return ::SetScrollInfo(native<::HWND>(hwnd), nBar, &si, redraw);
}

BOOL GetScrollInfo(HWND hwnd, int nBar, SCROLLINFO* lpsi) {
    if (lpsi == nullptr)
        return ::GetScrollInfo(native<::HWND>(hwnd), nBar, nullptr);
    ::SCROLLINFO si{lpsi->cbSize, lpsi->fMask, lpsi->nMin,     lpsi->nMax,
                    lpsi->nPage,  lpsi->nPos,  lpsi->nTrackPos};
    BOOL ok = ::GetScrollInfo(native<::HWND>(hwnd), nBar, &si);
    lpsi->nMin = si.nMin;
    lpsi->nMax = si.nMax;
    lpsi->nPage = si.nPage;
    lpsi->nPos = si.nPos;
    lpsi->nTrackPos = si.nTrackPos;
    return ok;
}

BOOL ScrollWindow(HWND hWnd, int XAmount, int YAmount, const RECT* lpRect, const RECT* lpClipRect) {
    ::RECT r{}, c{};
    if (lpRect != nullptr)
        r = ::RECT{lpRect->left, lpRect->top, lpRect->right, lpRect->bottom};
    if (lpClipRect != nullptr)
        c = ::RECT{lpClipRect->left, lpClipRect->top, lpClipRect->right, lpClipRect->bottom};
    return ::ScrollWindow(native<::HWND>(hWnd), XAmount, YAmount, lpRect != nullptr ? &r : nullptr,
                          lpClipRect != nullptr ? &c : nullptr);
}

BOOL SystemParametersInfoA(UINT uiAction, UINT uiParam, LPVOID pvParam, UINT fWinIni) {
    // The one action the tool asks for fills a RECT, whose layout the surface shares.
    if (uiAction == 0x0030 && pvParam != nullptr) {
        ::RECT r{};
        BOOL ok = ::SystemParametersInfoA(uiAction, uiParam, &r, fWinIni);
        auto* ours = static_cast<RECT*>(pvParam);
        ours->left = r.left;
        ours->top = r.top;
        ours->right = r.right;
        ours->bottom = r.bottom;
        return ok;
    }
    return ::SystemParametersInfoA(uiAction, uiParam, pvParam, fWinIni);
}

int GetSystemMetrics(int nIndex) {
    return ::GetSystemMetrics(nIndex);
}

HDC GetDC(HWND hWnd) {
    return native<HDC>(::GetDC(native<::HWND>(hWnd)));
}

int ReleaseDC(HWND hWnd, HDC hDC) {
    return ::ReleaseDC(native<::HWND>(hWnd), native<::HDC>(hDC));
}

HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h) {
    return native<HGDIOBJ>(::SelectObject(native<::HDC>(hdc), native<::HGDIOBJ>(h)));
}

int DrawTextA(HDC hdc, LPCSTR lpchText, int cchText, RECT* lprc, UINT format) {
    if (lprc == nullptr)
        return ::DrawTextA(native<::HDC>(hdc), lpchText, cchText, nullptr, format);
    ::RECT r{lprc->left, lprc->top, lprc->right, lprc->bottom};
    int height = ::DrawTextA(native<::HDC>(hdc), lpchText, cchText, &r, format);
    lprc->left = r.left;
    lprc->top = r.top;
    lprc->right = r.right;
    lprc->bottom = r.bottom;
    return height;
}

// The name may be a resource number packed into the pointer (MAKEINTRESOURCE), so it must not be
// read as text here. LoadCursorA follows the same rule.
HICON LoadIconA(HINSTANCE hInstance, LPCSTR lpIconName) {
    return native<HICON>(::LoadIconA(native<::HINSTANCE>(hInstance), lpIconName));
}

HCURSOR LoadCursorA(HINSTANCE hInstance, LPCSTR lpCursorName) {
    return native<HCURSOR>(::LoadCursorA(native<::HINSTANCE>(hInstance), lpCursorName));
}

} // namespace win
