#pragma once
// What the whole-process update tests share: running a built program in a folder of the
// test's own against a machine file, and reading what it left there.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace process_run {

namespace fs = std::filesystem;

// Runs a program in `dir`, with KVSIM_MACHINE set when `machine` is not empty; the
// exit code, or -1 when it did not exit.
inline int run_in(const fs::path& dir, const fs::path& exe, std::vector<std::string> args,
                  const std::string& machine = "") {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0)
            ::_exit(126);
        int out = ::open("output.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        std::string program = exe.string();
        std::vector<char*> argv{program.data()};
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string env = "KVSIM_MACHINE=" + machine;
        char* envp[] = {machine.empty() ? nullptr : env.data(), nullptr};
        ::execve(program.c_str(), argv.data(), envp);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string read_file(const fs::path& p) {
    std::stringstream s;
    s << std::ifstream(p).rdbuf();
    return s.str();
}

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

} // namespace process_run
