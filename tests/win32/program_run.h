#pragma once
// What the Windows backend's tests share for finding the build's files and starting its
// programs: only the system's own calls, as any program would start them.
// clang-format off
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// clang-format on

#include <filesystem>
#include <string>

namespace kvwin32_test {

// The folder of the running test program.
inline std::filesystem::path own_folder() {
    char path[MAX_PATH];
    ::DWORD length = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
    return std::filesystem::path(std::string(path, length)).parent_path();
}

// Runs `program` with exactly this command line and waits for it (two minutes at most);
// with an `output` file, the program's standard output and error go into it. The exit
// code, or -1.
inline long run_program(const std::filesystem::path& program, std::string command_line,
                        const std::filesystem::path& output = {}) {
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    HANDLE file = INVALID_HANDLE_VALUE;
    if (!output.empty()) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        file = ::CreateFileA(output.string().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return -1;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = file;
        startup.hStdError = file;
    }
    PROCESS_INFORMATION process{};
    BOOL started =
        ::CreateProcessA(program.string().c_str(), command_line.data(), nullptr, nullptr,
                         file != INVALID_HANDLE_VALUE, 0, nullptr, nullptr, &startup, &process);
    if (file != INVALID_HANDLE_VALUE)
        ::CloseHandle(file);
    if (!started)
        return -1;
    ::WaitForSingleObject(process.hProcess, 120000);
    DWORD code = 0;
    BOOL got = ::GetExitCodeProcess(process.hProcess, &code);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return got ? static_cast<long>(code) : -1;
}

} // namespace kvwin32_test
