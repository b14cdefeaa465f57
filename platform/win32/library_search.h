#pragma once
// Safe library loading in the Windows build, with both of its ways open to tests.
#include "win32/native.h"

namespace kvwin32 {

// The LOAD_LIBRARY_SEARCH_* flags came with Windows 8, and to Vista's server sibling
// and 7 with an update (KB2533623). Where they are missing, LoadLibraryExA ignores
// them and searches the classic way, current directory included, so the loader
// builds the full paths of the allowed folders itself.
enum class search_mode { system_flags, full_paths };

// Whether this system takes the flags: it does when kernel32 exports AddDllDirectory,
// which came with them.
search_mode library_search_mode();

// LoadLibraryExA restricted to the application folder and the system folder, as the
// surface defines it (win/library.h), in the given mode.
::HMODULE load_library_safe(const char* name, ::HANDLE file, ::DWORD flags, search_mode mode);

} // namespace kvwin32
