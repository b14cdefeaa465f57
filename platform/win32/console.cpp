// The parent's console, the message box and the file rename over kernel32 and user32.
#include "win/console.h"
#include "win32/native.h"

namespace win {

using kvwin32::native;
using kvwin32::out_word;

// Fails when the process already has a console, since it can be attached to one at most.
BOOL AttachConsole(DWORD dwProcessId) {
    return ::AttachConsole(dwProcessId);
}

// Failure is INVALID_HANDLE_VALUE, but a process without standard handles gets null, so callers
// need to tell both from a usable handle.
HANDLE GetStdHandle(DWORD nStdHandle) {
    return ::GetStdHandle(nStdHandle);
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
    // Declared before the call because it must outlive it: Windows writes the count through get().
    out_word<DWORD> written(lpNumberOfBytesWritten);
    return ::WriteFile(hFile, lpBuffer, nNumberOfBytesToWrite, written.get(),
                       native<::LPOVERLAPPED>(lpOverlapped));
}

int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
    return ::MessageBoxA(native<::HWND>(hWnd), lpText, lpCaption, uType);
}

// An existing target makes the rename fail unless dwFlags has MOVEFILE_REPLACE_EXISTING.
BOOL MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags) {
    return ::MoveFileExA(lpExistingFileName, lpNewFileName, dwFlags);
}

} // namespace win
