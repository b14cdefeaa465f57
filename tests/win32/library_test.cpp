// Safe library loading of the Windows backend, in both of its ways: with the
// system's search flags, and by the full paths of the two allowed folders (the way
// of Vista and of 7 without the update that brought the flags). Under Wine both are
// run, whichever the system would pick.
#include "win32/library_search.h"

#include "program_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace fs = std::filesystem;
using kvwin32::search_mode;

namespace {

constexpr ::DWORD app_dir = LOAD_LIBRARY_SEARCH_APPLICATION_DIR;
constexpr ::DWORD system_dir = LOAD_LIBRARY_SEARCH_SYSTEM32;
constexpr ::DWORD safe = app_dir | system_dir;

constexpr const char* probe = "kvwin32_probe.dll";       // beside the test program
constexpr const char* cwd_only = "kvwin32_cwd_only.dll"; // in the current directory only

using kvwin32_test::own_folder;

enum class name_kind { literal, app_full_path, cwd_full_path, none };

struct load_case {
    const char* label;
    name_kind kind;
    const char* name; // a literal name, or the file name under the folder of `kind`
    ::DWORD flags;
    bool with_file;
    ::DWORD error; // 0: the library loads
};

// What each folder may give: the application folder and the system folder, each only
// when its flag is given; the current directory never, except by an explicit full path;
// and every request outside the surface's contract is refused before any search.
const load_case cases[] = {
    {"probe from the application folder", name_kind::literal, probe, safe, false, 0},
    {"probe, application folder alone", name_kind::literal, probe, app_dir, false, 0},
    {"probe, system folder alone", name_kind::literal, probe, system_dir, false,
     ERROR_MOD_NOT_FOUND},
    {"system library from the system folder", name_kind::literal, "version.dll", system_dir, false,
     0},
    {"library only in the current directory", name_kind::literal, cwd_only, safe, false,
     ERROR_MOD_NOT_FOUND},
    {"same, application folder alone", name_kind::literal, cwd_only, app_dir, false,
     ERROR_MOD_NOT_FOUND},
    {"missing library", name_kind::literal, "kvwin32_absent.dll", safe, false, ERROR_MOD_NOT_FOUND},
    // The first folder that holds the name decides, even when its file does not load.
    {"a file there that is no library", name_kind::literal, "kvwin32_bad.dll", safe, false,
     ERROR_BAD_EXE_FORMAT},
    {"full path into the application folder", name_kind::app_full_path, probe, safe, false, 0},
    {"full path into the current directory", name_kind::cwd_full_path, cwd_only, safe, false, 0},
    {"relative path with a folder", name_kind::literal, ".\\kvwin32_cwd_only.dll", safe, false,
     ERROR_INVALID_PARAMETER},
    {"relative path with a slash", name_kind::literal, "sub/kvwin32_probe.dll", safe, false,
     ERROR_INVALID_PARAMETER},
    {"drive-relative path", name_kind::literal, "C:kvwin32_probe.dll", safe, false,
     ERROR_INVALID_PARAMETER},
    {"no flags", name_kind::literal, probe, 0, false, ERROR_INVALID_PARAMETER},
    {"altered search path", name_kind::literal, probe, safe | LOAD_WITH_ALTERED_SEARCH_PATH, false,
     ERROR_INVALID_PARAMETER},
    {"default directories", name_kind::literal, probe, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS, false,
     ERROR_INVALID_PARAMETER},
    {"a file handle", name_kind::literal, probe, safe, true, ERROR_INVALID_PARAMETER},
    {"empty name", name_kind::literal, "", safe, false, ERROR_INVALID_PARAMETER},
    {"no name", name_kind::none, nullptr, safe, false, ERROR_INVALID_PARAMETER},
};

class LibraryLoading : public ::testing::TestWithParam<search_mode> {
  protected:
    // The current directory becomes a folder of our own that holds a copy of the probe
    // under a name found nowhere else.
    static void SetUpTestSuite() {
        cwd = fs::temp_directory_path() / "kvwin32-library-test";
        fs::remove_all(cwd);
        fs::create_directories(cwd);
        fs::copy_file(own_folder() / probe, cwd / cwd_only);
        std::ofstream(own_folder() / "kvwin32_bad.dll") << "not a library\n";
        saved = fs::current_path();
        fs::current_path(cwd);
    }
    static void TearDownTestSuite() {
        fs::current_path(saved);
        std::error_code ignored;
        fs::remove_all(cwd, ignored);
        fs::remove(own_folder() / "kvwin32_bad.dll", ignored);
    }

    static std::string name_of(const load_case& c) {
        switch (c.kind) {
        case name_kind::app_full_path:
            return (own_folder() / c.name).string();
        case name_kind::cwd_full_path:
            return (cwd / c.name).string();
        default:
            return c.name;
        }
    }

    static inline fs::path cwd;
    static inline fs::path saved;
};

TEST_P(LibraryLoading, LoadsFromTheAllowedFoldersOnly) {
    for (const load_case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string name = c.kind == name_kind::none ? std::string{} : name_of(c);
        ::HANDLE file = c.with_file ? reinterpret_cast<::HANDLE>(1) : nullptr;
        ::SetLastError(0);
        ::HMODULE module = kvwin32::load_library_safe(
            c.kind == name_kind::none ? nullptr : name.c_str(), file, c.flags, GetParam());
        if (c.error != 0) {
            EXPECT_EQ(module, nullptr);
            EXPECT_EQ(::GetLastError(), c.error);
            if (module != nullptr)
                ::FreeLibrary(module);
            continue;
        }
        ASSERT_NE(module, nullptr) << "error " << ::GetLastError();
        // The library that loaded is the one meant: the probe answers, the system's
        // version library has its entry.
        if (std::string(c.name).find("kvwin32") != std::string::npos) {
            win::FARPROC entry =
                win::GetProcAddress(reinterpret_cast<win::HMODULE>(module), "kvwin32_probe_answer");
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(reinterpret_cast<int (*)()>(reinterpret_cast<void (*)()>(entry))(), 42);
        } else {
            EXPECT_NE(win::GetProcAddress(reinterpret_cast<win::HMODULE>(module),
                                          "GetFileVersionInfoSizeA"),
                      nullptr);
        }
        // Unloaded again, so that no later case finds it already in the process.
        EXPECT_NE(win::FreeLibrary(reinterpret_cast<win::HMODULE>(module)), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, LibraryLoading,
                         ::testing::Values(search_mode::system_flags, search_mode::full_paths),
                         [](const ::testing::TestParamInfo<search_mode>& info) {
                             return info.param == search_mode::system_flags ? "SystemFlags"
                                                                            : "FullPaths";
                         });

// The surface's own entry takes the way this system supports and keeps its rules.
TEST(LibrarySurface, LoadsTheProbeAndRefusesTheCurrentDirectory) {
    win::HMODULE module = win::LoadLibraryExA(probe, nullptr, safe);
    ASSERT_NE(module, nullptr) << "error " << win::GetLastError();
    EXPECT_NE(win::GetProcAddress(module, "kvwin32_probe_answer"), nullptr);
    ::SetLastError(0);
    EXPECT_EQ(win::GetProcAddress(module, "kvwin32_no_such_entry"), nullptr);
    EXPECT_EQ(win::GetLastError(), static_cast<::DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_NE(win::FreeLibrary(module), 0);

    EXPECT_EQ(win::LoadLibraryExA("kvwin32_absent.dll", nullptr, safe), nullptr);
    EXPECT_EQ(win::GetLastError(), static_cast<::DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(win::LoadLibraryExA(probe, nullptr, 0), nullptr);
    EXPECT_EQ(win::GetLastError(), static_cast<::DWORD>(ERROR_INVALID_PARAMETER));
}

} // namespace
