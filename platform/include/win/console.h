#pragma once
// The console of the process that started the tool, and the message box a program
// without one shows instead.
#include "win/types.h"

namespace win {

constexpr DWORD ATTACH_PARENT_PROCESS = 0xFFFFFFFFu;
constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);

constexpr UINT MB_OK = 0x00000000u;
constexpr UINT MB_ICONINFORMATION = 0x00000040u;
constexpr int IDOK = 1;

constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x00000001u;
constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x00000008u;

BOOL AttachConsole(DWORD dwProcessId);
HANDLE GetStdHandle(DWORD nStdHandle);
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);
// Renames a file; with MOVEFILE_REPLACE_EXISTING over one that exists.
BOOL MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags);

} // namespace win
