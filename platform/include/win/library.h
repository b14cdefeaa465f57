#pragma once
// Loading a vendor library and resolving its entry points. Only the safe search
// order is offered: the application's folder and the system folder, never the
// current directory; LoadLibraryA, whose order includes it, is deliberately absent.
#include "win/types.h"

namespace win {

using FARPROC = intptr_t (*)();

constexpr DWORD LOAD_LIBRARY_SEARCH_APPLICATION_DIR = 0x00000200u;
constexpr DWORD LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x00000800u;
constexpr DWORD LOAD_LIBRARY_SEARCH_SAFE =
    LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

// hFile must be null and dwFlags LOAD_LIBRARY_SEARCH_SAFE (or one of its two bits);
// a name with a folder part must be a full path. Fails with null and GetLastError
// (ERROR_MOD_NOT_FOUND, ERROR_INVALID_PARAMETER).
HMODULE LoadLibraryExA(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
BOOL FreeLibrary(HMODULE hLibModule);

} // namespace win
