// The Windows process start of kvupdate: a GUI-subsystem program whose command line
// reaches the tool as Windows hands it over.
#include "win/entry.h"

// clang-format off
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <commctrl.h>
// clang-format on

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR command_line, int show_command) {
    // The progress bars' window class lives in comctl32 and exists only once it is
    // registered. A failure leaves the window without progress bars, which the window
    // code lives with (a missing control is ignored), so the run goes on regardless.
    INITCOMMONCONTROLSEX classes{sizeof(INITCOMMONCONTROLSEX), ICC_PROGRESS_CLASS};
    ::InitCommonControlsEx(&classes);

    // lpCmdLine is already what the tool expects: without the program's name, leading
    // blanks skipped, the user's quotes left in place.
    return kvupdate_main(instance, command_line, show_command);
}
