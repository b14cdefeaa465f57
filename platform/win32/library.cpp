// Loading a vendor library from the application folder or the system folder only,
// never from the current directory or PATH.
#include "win32/library_search.h"

#include <string>

namespace kvwin32 {
namespace {

constexpr ::DWORD search_application_dir = surface::load_search_application_dir;
constexpr ::DWORD search_system32 = surface::load_search_system32;
constexpr ::DWORD search_safe = search_application_dir | search_system32;
static_assert(search_application_dir == LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
static_assert(search_system32 == LOAD_LIBRARY_SEARCH_SYSTEM32);

bool is_absolute(const std::string& name) {
    bool drive = name.size() > 2 && name[1] == ':' && (name[2] == '\\' || name[2] == '/');
    bool unc = name.rfind("\\\\", 0) == 0;
    return drive || unc;
}

// The folder of the running executable, without the trailing separator; empty when
// its name does not fit Windows' longest path.
std::string application_folder() {
    std::string path(32768, '\0');
    ::DWORD length = ::GetModuleFileNameA(nullptr, path.data(), static_cast<::DWORD>(path.size()));
    if (length == 0 || length >= path.size())
        return {};
    path.resize(length);
    std::string::size_type cut = path.find_last_of("\\/");
    return cut == std::string::npos ? std::string{} : path.substr(0, cut);
}

std::string system_folder() {
    char path[MAX_PATH + 1];
    ::UINT length = ::GetSystemDirectoryA(path, sizeof path);
    if (length == 0 || length >= sizeof path)
        return {};
    return std::string(path, length);
}

bool is_file(const std::string& path) {
    ::DWORD attributes = ::GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

::HMODULE load_full_path(const std::string& path) {
    // The library's own dependencies are then looked up beside it first; taking the
    // current directory out of the process's search keeps them from coming from there.
    ::SetDllDirectoryA("");
    return ::LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

} // namespace

search_mode library_search_mode() {
    ::HMODULE kernel = ::GetModuleHandleA("kernel32.dll");
    bool has_flags = kernel != nullptr && ::GetProcAddress(kernel, "AddDllDirectory") != nullptr;
    return has_flags ? search_mode::system_flags : search_mode::full_paths;
}

::HMODULE load_library_safe(const char* name, ::HANDLE file, ::DWORD flags, search_mode mode) {
    if (name == nullptr || *name == '\0' || file != nullptr || flags == 0 ||
        (flags & ~search_safe) != 0) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A relative name with a folder part would be resolved against the current
    // directory: the surface refuses it, as Windows does with the search flags. A
    // drive-relative name ("C:x.dll") is one too: it means the current directory of
    // that drive.
    std::string text = name;
    bool has_folder = text.find_first_of("\\/:") != std::string::npos;
    if (has_folder && !is_absolute(text)) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (mode == search_mode::system_flags)
        return ::LoadLibraryExA(name, nullptr, flags);
    if (has_folder)
        return load_full_path(text);
    // The order the flags give: the application folder before the system folder. The
    // first folder that holds the file decides, as with the flags; a file there that
    // does not load is that failure, not a reason to look further.
    const std::string folders[] = {
        (flags & search_application_dir) != 0 ? application_folder() : std::string{},
        (flags & search_system32) != 0 ? system_folder() : std::string{},
    };
    for (const std::string& folder : folders) {
        if (folder.empty())
            continue;
        std::string path = folder + '\\' + text;
        if (is_file(path))
            return load_full_path(path);
    }
    ::SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

} // namespace kvwin32

namespace win {

HMODULE LoadLibraryExA(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
    static const kvwin32::search_mode mode = kvwin32::library_search_mode();
    return kvwin32::load_library_safe(lpLibFileName, hFile, dwFlags, mode);
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    // The entry's own calling convention is the caller's business (it casts to the
    // library's prototype); this only changes the pointer's type.
    ::FARPROC entry = ::GetProcAddress(kvwin32::native<::HMODULE>(hModule), lpProcName);
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(entry));
}

BOOL FreeLibrary(HMODULE hLibModule) {
    return ::FreeLibrary(kvwin32::native<::HMODULE>(hLibModule));
}

} // namespace win
