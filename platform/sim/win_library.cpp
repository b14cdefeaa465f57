// Library loading with the safe search order only: the simulated loader finds the
// vendor wrapper libraries the machine file places in the application folder or the
// system folder (sim/raid/wrapper_library.h), never one in the current folder.
#include <string>

#include "sim/raid/wrapper_library.h"
#include "win/base.h"
#include "win/library.h"

namespace win {

HMODULE LoadLibraryExA(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
    if (lpLibFileName == nullptr || *lpLibFileName == '\0' || hFile != nullptr || dwFlags == 0 ||
        (dwFlags & ~LOAD_LIBRARY_SEARCH_SAFE) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // With the search flags Windows refuses relative names that carry a folder part:
    // they would be resolved against the current directory. A drive-relative name
    // ("C:x.dll") is one too: it means the current directory of that drive.
    std::string name = lpLibFileName;
    bool has_folder = name.find_first_of("\\/:") != std::string::npos;
    bool absolute = (name.size() > 2 && name[1] == ':' && (name[2] == '\\' || name[2] == '/')) ||
                    name.rfind("\\\\", 0) == 0;
    if (has_folder && !absolute) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    DWORD error = ERROR_SUCCESS;
    HMODULE module = kvsim::library_load(name, dwFlags, &error);
    if (module == nullptr)
        SetLastError(error);
    return module;
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    if (lpProcName == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    DWORD error = ERROR_SUCCESS;
    FARPROC entry = kvsim::library_entry(hModule, lpProcName, &error);
    if (entry == nullptr)
        SetLastError(error);
    return entry;
}

BOOL FreeLibrary(HMODULE hLibModule) {
    if (!kvsim::library_free(hLibModule)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

} // namespace win
