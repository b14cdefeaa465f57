// Compile-only: the window calls' values and structures of win/window.h against the
// ones the i686 mingw-w64 headers publish.
#include <cstddef>

#include "win/window.h"

namespace ours {
constexpr win::UINT messages[] = {
    win::WM_DESTROY,        win::WM_ENABLE,      win::WM_SETTEXT,      win::WM_GETTEXT,
    win::WM_GETTEXTLENGTH,  win::WM_PAINT,       win::WM_CLOSE,        win::WM_QUIT,
    win::WM_SHOWWINDOW,     win::WM_SETFONT,     win::WM_COMMAND,      win::WM_SYSCOMMAND,
    win::WM_CTLCOLORSTATIC, win::WM_LBUTTONDOWN, win::WM_LBUTTONUP,    win::WM_USER,
    win::PBM_SETRANGE,      win::PBM_SETPOS,     win::PBM_SETBARCOLOR,
};
// Measuring, scrolling and the screen.
constexpr long long more[] = {
    static_cast<long long>(win::DT_WORDBREAK),
    static_cast<long long>(win::DT_CALCRECT),
    static_cast<long long>(win::WM_VSCROLL),
    static_cast<long long>(win::WS_VSCROLL),
    static_cast<long long>(win::SB_VERT),
    static_cast<long long>(win::SIF_RANGE),
    static_cast<long long>(win::SIF_PAGE),
    static_cast<long long>(win::SIF_POS),
    static_cast<long long>(win::SIF_ALL),
    static_cast<long long>(win::SB_LINEUP),
    static_cast<long long>(win::SB_LINEDOWN),
    static_cast<long long>(win::SB_PAGEUP),
    static_cast<long long>(win::SB_PAGEDOWN),
    static_cast<long long>(win::SB_THUMBPOSITION),
    static_cast<long long>(win::SB_THUMBTRACK),
    static_cast<long long>(win::SB_TOP),
    static_cast<long long>(win::SB_BOTTOM),
    static_cast<long long>(win::SPI_GETWORKAREA),
    static_cast<long long>(win::SM_CXVSCROLL),
    static_cast<long long>(sizeof(win::RECT)),
    static_cast<long long>(sizeof(win::SCROLLINFO)),
};
// These are bit masks meant to be combined. PBS_SMOOTH belongs to the progress bar and uses the
// low bits, which the general WS_ styles leave to the individual control.
constexpr win::DWORD styles[] = {
    win::WS_OVERLAPPED, win::WS_MINIMIZEBOX, win::WS_TABSTOP, win::WS_SYSMENU, win::WS_CAPTION,
    win::WS_DISABLED,   win::WS_VISIBLE,     win::WS_CHILD,   win::PBS_SMOOTH,
};
// Taken before windows.h, whose macros carry the same names.
constexpr long long values[] = {
    static_cast<long long>(win::CS_VREDRAW),
    static_cast<long long>(win::CS_HREDRAW),
    static_cast<long long>(win::CW_USEDEFAULT),
    static_cast<long long>(win::SW_HIDE),
    static_cast<long long>(win::SW_SHOWNORMAL),
    static_cast<long long>(win::SW_SHOW),
    static_cast<long long>(win::SC_CLOSE),
    static_cast<long long>(win::SC_MINIMIZE),
    static_cast<long long>(win::BN_CLICKED),
    static_cast<long long>(win::MF_BYCOMMAND),
    static_cast<long long>(win::MF_ENABLED),
    static_cast<long long>(win::MF_GRAYED),
    static_cast<long long>(win::MF_DISABLED),
    static_cast<long long>(win::COLOR_WINDOW),
    static_cast<long long>(win::NULL_BRUSH),
    static_cast<long long>(win::HOLLOW_BRUSH),
    static_cast<long long>(win::CLR_DEFAULT),
    static_cast<long long>(win::FW_NORMAL),
    static_cast<long long>(win::FW_BOLD),
    static_cast<long long>(win::DEFAULT_CHARSET),
    static_cast<long long>(win::OUT_OUTLINE_PRECIS),
    static_cast<long long>(win::CLIP_DEFAULT_PRECIS),
    static_cast<long long>(win::CLEARTYPE_QUALITY),
    static_cast<long long>(win::VARIABLE_PITCH),
    static_cast<long long>(win::ERROR_INVALID_WINDOW_HANDLE),
    static_cast<long long>(win::ERROR_CANNOT_FIND_WND_CLASS),
    static_cast<long long>(win::ERROR_CLASS_ALREADY_EXISTS),
    static_cast<long long>(win::ERROR_RESOURCE_NAME_NOT_FOUND),
    static_cast<long long>(win::RGB(255, 0, 0)),
    static_cast<long long>(win::RGB(1, 2, 3)),
    static_cast<long long>(win::MAKELPARAM(0, 100)),
    static_cast<long long>(win::MAKEWPARAM(99, 0)),
    static_cast<long long>(win::WNDCLASSEXA_SIZE),
};
} // namespace ours
#include <windows.h>

#include <commctrl.h>

// The class and message structures checked at the end contain handles and pointers, so their sizes
// hold for 32-bit only: WNDCLASSEXA is 48 bytes here and 80 in a 64-bit build.
static_assert(sizeof(void*) == 4, "the layout check is built for 32-bit Windows");

static_assert(ours::messages[0] == WM_DESTROY);
static_assert(ours::messages[1] == WM_ENABLE);
static_assert(ours::messages[2] == WM_SETTEXT);
static_assert(ours::messages[3] == WM_GETTEXT);
static_assert(ours::messages[4] == WM_GETTEXTLENGTH);
static_assert(ours::messages[5] == WM_PAINT);
static_assert(ours::messages[6] == WM_CLOSE);
static_assert(ours::messages[7] == WM_QUIT);
static_assert(ours::messages[8] == WM_SHOWWINDOW);
static_assert(ours::messages[9] == WM_SETFONT);
static_assert(ours::messages[10] == WM_COMMAND);
static_assert(ours::messages[11] == WM_SYSCOMMAND);
static_assert(ours::messages[12] == WM_CTLCOLORSTATIC);
static_assert(ours::messages[13] == WM_LBUTTONDOWN);
static_assert(ours::messages[14] == WM_LBUTTONUP);
static_assert(ours::messages[15] == WM_USER);
// The progress bar messages come from commctrl.h and are numbered from WM_USER, 0x400:
// PBM_SETRANGE is 0x401 and PBM_SETPOS is 0x402. The same numbers mean something else to other
// window classes.
static_assert(ours::messages[16] == PBM_SETRANGE);
static_assert(ours::messages[17] == PBM_SETPOS);
static_assert(ours::messages[18] == PBM_SETBARCOLOR);

// WS_OVERLAPPED is zero, so it adds no bit to a combination and cannot be tested for with a mask.
static_assert(ours::styles[0] == WS_OVERLAPPED);
static_assert(ours::styles[1] == WS_MINIMIZEBOX);
static_assert(ours::styles[2] == WS_TABSTOP);
static_assert(ours::styles[3] == WS_SYSMENU);
static_assert(ours::styles[4] == WS_CAPTION);
static_assert(ours::styles[5] == WS_DISABLED);
static_assert(ours::styles[6] == WS_VISIBLE);
static_assert(ours::styles[7] == WS_CHILD);
static_assert(ours::styles[8] == PBS_SMOOTH);
// These three use the header's macros alone and pin the combined words as plain numbers. Here
// 0x00C00000 for the caption, 0x00080000 for the system menu and 0x00020000 for the minimize box
// give 0x00CA0000.
static_assert((WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX) == 0x00CA0000);
static_assert((WS_CHILD | WS_VISIBLE | WS_TABSTOP) == 0x50010000);
static_assert((WS_CHILD | WS_VISIBLE | PBS_SMOOTH) == 0x50000001);

// The values have mixed types, so both sides are widened to long long, which holds signed and
// unsigned 32-bit numbers without change. The text names the constant, as the index alone would
// not tell which one failed.
static_assert(ours::values[0] == static_cast<long long>(CS_VREDRAW), "CS_VREDRAW");
static_assert(ours::values[1] == static_cast<long long>(CS_HREDRAW), "CS_HREDRAW");
// CW_USEDEFAULT is a negative int, -2147483648. In long long it differs from an unsigned
// 0x80000000, so a definition with the wrong signedness fails here, where a 32-bit comparison
// would accept it.
static_assert(ours::values[2] == static_cast<long long>(CW_USEDEFAULT), "CW_USEDEFAULT");
static_assert(ours::values[3] == static_cast<long long>(SW_HIDE), "SW_HIDE");
static_assert(ours::values[4] == static_cast<long long>(SW_SHOWNORMAL), "SW_SHOWNORMAL");
static_assert(ours::values[5] == static_cast<long long>(SW_SHOW), "SW_SHOW");
static_assert(ours::values[6] == static_cast<long long>(SC_CLOSE), "SC_CLOSE");
static_assert(ours::values[7] == static_cast<long long>(SC_MINIMIZE), "SC_MINIMIZE");
static_assert(ours::values[8] == static_cast<long long>(BN_CLICKED), "BN_CLICKED");
static_assert(ours::values[9] == static_cast<long long>(MF_BYCOMMAND), "MF_BYCOMMAND");
// MF_ENABLED is zero, just like MF_BYCOMMAND, so it is the absence of MF_GRAYED and MF_DISABLED
// and not a bit of its own.
static_assert(ours::values[10] == static_cast<long long>(MF_ENABLED), "MF_ENABLED");
static_assert(ours::values[11] == static_cast<long long>(MF_GRAYED), "MF_GRAYED");
static_assert(ours::values[12] == static_cast<long long>(MF_DISABLED), "MF_DISABLED");
static_assert(ours::values[13] == static_cast<long long>(COLOR_WINDOW), "COLOR_WINDOW");
static_assert(ours::values[14] == static_cast<long long>(NULL_BRUSH), "NULL_BRUSH");
// HOLLOW_BRUSH is a second name for NULL_BRUSH; both are 5.
static_assert(ours::values[15] == static_cast<long long>(HOLLOW_BRUSH), "HOLLOW_BRUSH");
// CLR_DEFAULT is unsigned, so it widens to 4278190080. A signed definition of ours would turn
// negative and fail.
static_assert(ours::values[16] == static_cast<long long>(CLR_DEFAULT), "CLR_DEFAULT");
static_assert(ours::values[17] == static_cast<long long>(FW_NORMAL), "FW_NORMAL");
static_assert(ours::values[18] == static_cast<long long>(FW_BOLD), "FW_BOLD");
// The charset, precision, quality and pitch values are plain integers to CreateFont. Exchanging
// two of them would still compile, so the numbers are held one by one.
static_assert(ours::values[19] == static_cast<long long>(DEFAULT_CHARSET), "DEFAULT_CHARSET");
static_assert(ours::values[20] == static_cast<long long>(OUT_OUTLINE_PRECIS), "OUT_OUTLINE_PRECIS");
static_assert(ours::values[21] == static_cast<long long>(CLIP_DEFAULT_PRECIS),
              "CLIP_DEFAULT_PRECIS");
static_assert(ours::values[22] == static_cast<long long>(CLEARTYPE_QUALITY), "CLEARTYPE_QUALITY");
static_assert(ours::values[23] == static_cast<long long>(VARIABLE_PITCH), "VARIABLE_PITCH");
static_assert(ours::values[24] == static_cast<long long>(ERROR_INVALID_WINDOW_HANDLE),
              "ERROR_INVALID_WINDOW_HANDLE");
static_assert(ours::values[25] == static_cast<long long>(ERROR_CANNOT_FIND_WND_CLASS),
              "ERROR_CANNOT_FIND_WND_CLASS");
static_assert(ours::values[26] == static_cast<long long>(ERROR_CLASS_ALREADY_EXISTS),
              "ERROR_CLASS_ALREADY_EXISTS");
static_assert(ours::values[27] == static_cast<long long>(ERROR_RESOURCE_NAME_NOT_FOUND),
              "ERROR_RESOURCE_NAME_NOT_FOUND");
static_assert(ours::values[28] == static_cast<long long>(RGB(255, 0, 0)));
// Three different channels show the byte order, with red lowest: 1 + 2 * 256 + 3 * 65536 =
// 0x00030201. The pure red sample above would not notice green and blue being exchanged.
static_assert(ours::values[29] == static_cast<long long>(RGB(1, 2, 3)));
// The first argument goes to the low word and the second to the high word, giving 0x00640000. This
// is how PBM_SETRANGE takes a range from 0 to 100.
static_assert(ours::values[30] == static_cast<long long>(MAKELPARAM(0, 100)));
// Our side was built with a literal 0 and this side with BN_CLICKED, which is also 0, so both give
// 99. A WM_COMMAND from a button has this form: control identifier in the low word, notification
// in the high word.
static_assert(ours::values[31] == static_cast<long long>(MAKEWPARAM(99, BN_CLICKED)));
// IDI_APPLICATION and IDC_ARROW are MAKEINTRESOURCE(32512) in winuser.h; a pointer made
// from an integer is no constant expression, so the number is held here.

// The class structure the tool fills: our cbSize is the 32-bit size, and the fields
// sit where the 32-bit header puts them.
static_assert(ours::values[32] == static_cast<long long>(sizeof(::WNDCLASSEXA)));
// Twelve members of four bytes each make 48. The offsets below follow by counting: lpfnWndProc is
// the third member, at 8, and lpszClassName the eleventh, at 40.
static_assert(sizeof(::WNDCLASSEXA) == 48);
static_assert(offsetof(::WNDCLASSEXA, lpfnWndProc) == 8);
static_assert(offsetof(::WNDCLASSEXA, hInstance) == 20);
static_assert(offsetof(::WNDCLASSEXA, hbrBackground) == 32);
static_assert(offsetof(::WNDCLASSEXA, lpszClassName) == 40);
// Five 4-byte members and the 8-byte POINT at the end give 28.
static_assert(sizeof(::MSG) == 28);

static_assert(ours::more[0] == DT_WORDBREAK);
static_assert(ours::more[1] == DT_CALCRECT);
static_assert(ours::more[2] == WM_VSCROLL);
static_assert(ours::more[3] == WS_VSCROLL);
static_assert(ours::more[4] == SB_VERT);
static_assert(ours::more[5] == SIF_RANGE);
static_assert(ours::more[6] == SIF_PAGE);
static_assert(ours::more[7] == SIF_POS);
static_assert(ours::more[8] == SIF_ALL);
static_assert(ours::more[9] == SB_LINEUP);
static_assert(ours::more[10] == SB_LINEDOWN);
static_assert(ours::more[11] == SB_PAGEUP);
static_assert(ours::more[12] == SB_PAGEDOWN);
static_assert(ours::more[13] == SB_THUMBPOSITION);
static_assert(ours::more[14] == SB_THUMBTRACK);
static_assert(ours::more[15] == SB_TOP);
static_assert(ours::more[16] == SB_BOTTOM);
static_assert(ours::more[17] == SPI_GETWORKAREA);
static_assert(ours::more[18] == SM_CXVSCROLL);
// The structures the forwarders copy field by field: the same sizes and places.
static_assert(ours::more[19] == sizeof(::RECT));
static_assert(ours::more[20] == sizeof(::SCROLLINFO));
static_assert(offsetof(::SCROLLINFO, nPage) == 16);
static_assert(offsetof(::SCROLLINFO, nPos) == 20);
