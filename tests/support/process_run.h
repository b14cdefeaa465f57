#pragma once
// What the whole-process tests share: running a built program in a folder of the test's
// own against a machine file, and reading what it left there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace process_run {

namespace fs = std::filesystem;

// How a run's child is set up where a test needs other than the default.
struct run_setup {
    // Where standard output and error go; relative to the run's folder.
    fs::path output = "output.txt";
    // false: the child's environment is KVSIM_MACHINE alone, or empty. true: the test's
    // own environment, KVSIM_MACHINE replaced (or removed when `machine` is empty), and
    // a program named without a folder is looked up on PATH: for tools that start
    // programs of their own (kvsim fleet, a browser, `script`).
    bool inherit_environment = false;
    // true: the output is added to what the file holds (a test reading what several
    // runs printed); false: each run starts it afresh.
    bool append_output = false;
    // Where standard error goes when not with standard output; relative to the folder.
    fs::path error_output{};
    // More of the child's environment, "NAME=value" each.
    std::vector<std::string> environment{};
};

// Starts `exe` with `args` in `dir`, with KVSIM_MACHINE set when `machine` is not empty,
// and returns at once: for tests that watch or stop a run while it goes on.
inline pid_t start(const fs::path& dir, const fs::path& exe, std::vector<std::string> args,
                   const std::string& machine = "", const run_setup& setup = {}) {
    // Everything the child needs is made before the fork.
    std::string program = exe.string();
    std::vector<char*> argv{program.data()};
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    if (!setup.inherit_environment && !machine.empty())
        env.push_back("KVSIM_MACHINE=" + machine);
    env.insert(env.end(), setup.environment.begin(), setup.environment.end());
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const int flags = O_WRONLY | O_CREAT | (setup.append_output ? O_APPEND : O_TRUNC);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0)
            ::_exit(126);
        int out = ::open(setup.output.c_str(), flags, 0644);
        int err =
            setup.error_output.empty() ? out : ::open(setup.error_output.c_str(), flags, 0644);
        if (out < 0 || err < 0)
            ::_exit(126);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (setup.inherit_environment) {
            if (machine.empty())
                ::unsetenv("KVSIM_MACHINE");
            else
                ::setenv("KVSIM_MACHINE", machine.c_str(), 1);
            for (char* e : envp)
                if (e)
                    ::putenv(e);
            ::execvp(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

// The wait status of a started run once it has ended, or -1 when it cannot be waited for.
inline int wait_status(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid ? status : -1;
}

// Runs `exe` with `args` in `dir`, with KVSIM_MACHINE set when `machine` is not empty;
// the wait status, for tests that tell an exit from a signal.
inline int run_status(const fs::path& dir, const fs::path& exe, std::vector<std::string> args,
                      const std::string& machine = "", const run_setup& setup = {}) {
    return wait_status(start(dir, exe, std::move(args), machine, setup));
}

// The exit code of a wait status, or -1 when the program did not exit.
inline int exit_code(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The exit code of a wait status, or `signal_base` + the signal that ended the program;
// -1 when it was not waited for.
inline int exit_code_or_signal(int status, int signal_base) {
    if (status == -1)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : signal_base + WTERMSIG(status);
}

// Runs a program in `dir`, with KVSIM_MACHINE set when `machine` is not empty; the
// exit code, or -1 when it did not exit.
inline int run_in(const fs::path& dir, const fs::path& exe, std::vector<std::string> args,
                  const std::string& machine = "", const run_setup& setup = {}) {
    return exit_code(run_status(dir, exe, std::move(args), machine, setup));
}

// A fresh folder of the running test's own (`prefix`, the process, the test's name) below
// the temporary folder, empty.
inline fs::path test_folder(const std::string& prefix) {
    fs::path dir = fs::temp_directory_path() /
                   (prefix + std::to_string(::getpid()) + "_" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

inline std::string read_file(const fs::path& p) {
    std::stringstream s;
    s << std::ifstream(p, std::ios::binary).rdbuf();
    return s.str();
}

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

} // namespace process_run
