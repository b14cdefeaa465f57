// Library loading with the safe search order only: the simulated loader finds the
// vendor wrapper libraries the machine file places in the application folder or the
// system folder (sim/drivers/wrapper_library.h), never one in the current folder.
#include <string>

#include "sim/drivers/wrapper_library.h"
#include "sim/machine/machine.h"
#include "win/base.h"
#include "win/library.h"

namespace win {
namespace {

std::shared_ptr<kvsim::WrapperLibrary>
find_placed(const std::vector<std::shared_ptr<kvsim::WrapperLibrary>>& placed,
            const std::string& name, DWORD flags) {
    // A full path names its file wherever it is; a bare name is searched in the
    // folders the flags allow, the application folder first. The current folder is
    // never searched.
    std::shared_ptr<kvsim::WrapperLibrary> found;
    if (name.find_first_of("\\/") != std::string::npos) {
        for (auto& lib : placed)
            if (kvsim::iequals(lib->full_path(), name))
                found = lib;
    } else {
        const std::pair<kvsim::LibraryFolder, DWORD> order[] = {
            {kvsim::LibraryFolder::Application, LOAD_LIBRARY_SEARCH_APPLICATION_DIR},
            {kvsim::LibraryFolder::System, LOAD_LIBRARY_SEARCH_SYSTEM32},
        };
        for (const auto& [folder, flag] : order) {
            if (found || (flags & flag) == 0)
                continue;
            for (auto& lib : placed)
                if (lib->folder == folder && kvsim::iequals(lib->file, name))
                    found = lib;
        }
    }
    return found;
}

} // namespace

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
    auto machine = kvsim::current_machine();
    auto found = find_placed(machine->libraries, name, dwFlags);
    HMODULE module = nullptr;
    if (found)
        module = kvsim::library_load(found, &error);
    else
        error = ERROR_MOD_NOT_FOUND;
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
