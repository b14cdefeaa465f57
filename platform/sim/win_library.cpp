// Library loading with the safe search order only. The simulated machine has no
// vendor libraries installed, so every well-formed request finds none.
#include <string>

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
    // they would be resolved against the current directory.
    std::string name = lpLibFileName;
    bool has_folder = name.find_first_of("\\/") != std::string::npos;
    bool absolute = (name.size() > 2 && name[1] == ':' && (name[2] == '\\' || name[2] == '/')) ||
                    name.rfind("\\\\", 0) == 0;
    if (has_folder && !absolute) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

FARPROC GetProcAddress(HMODULE, LPCSTR) {
    // No module can be loaded, so no handle names one.
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

BOOL FreeLibrary(HMODULE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

} // namespace win
