// The console and message box calls on Linux: the process's standard output stands
// for the console of the process that started the tool, which a Linux start always has.
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

#include "win/base.h"
#include "win/console.h"

namespace win {

namespace {
int console_output; // its address is the console's output handle
HANDLE const CONSOLE_OUTPUT = &console_output;

DWORD error_of_errno(int e) {
    switch (e) {
    case ENOENT:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    default:
        return ERROR_GEN_FAILURE;
    }
}
} // namespace

BOOL AttachConsole(DWORD) {
    return TRUE;
}

HANDLE GetStdHandle(DWORD nStdHandle) {
    if (nStdHandle == STD_OUTPUT_HANDLE)
        return CONSOLE_OUTPUT;
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED) {
    if (lpNumberOfBytesWritten != nullptr)
        *lpNumberOfBytesWritten = 0;
    if (hFile != CONSOLE_OUTPUT) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    size_t written = std::fwrite(lpBuffer, 1, nNumberOfBytesToWrite, stdout);
    std::fflush(stdout);
    if (lpNumberOfBytesWritten != nullptr)
        *lpNumberOfBytesWritten = static_cast<DWORD>(written);
    if (written != nNumberOfBytesToWrite) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    return TRUE;
}

int MessageBoxA(HWND, LPCSTR lpText, LPCSTR lpCaption, UINT) {
    // No window system shows it here: the text goes where a user of the simulator
    // looks, and the box counts as confirmed.
    std::fprintf(stderr, "%s\n%s\n", lpCaption != nullptr ? lpCaption : "",
                 lpText != nullptr ? lpText : "");
    return IDOK;
}

BOOL MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags) {
    if (lpExistingFileName == nullptr || lpNewFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct stat st {};
    if ((dwFlags & MOVEFILE_REPLACE_EXISTING) == 0 && ::stat(lpNewFileName, &st) == 0) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return FALSE;
    }
    if (std::rename(lpExistingFileName, lpNewFileName) != 0) {
        SetLastError(error_of_errno(errno));
        return FALSE;
    }
    return TRUE;
}

} // namespace win
