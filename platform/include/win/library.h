#pragma once
// Loading a vendor library and resolving its entry points. Only the safe search
// order is offered: the application's folder and the system folder, never the
// current directory; LoadLibraryA, whose order includes it, is deliberately absent.
#include "win/types.h"

// The calling convention of a vendor library's entry points. On the 32-bit Windows
// build it is fixed to __cdecl, the C default there: the libraries export undecorated
// C names (a __stdcall export would be "_name@N" unless its maker adds a .def file), and
// the caller pops the arguments, so a library that takes fewer arguments than the tool
// passes cannot unbalance the stack. Stating it keeps a build flag such as -mrtd from
// changing it. Elsewhere there is one C convention and the macro is empty.
#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
#define KV_WRAPPER_CALL __cdecl
#else
#define KV_WRAPPER_CALL
#endif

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
