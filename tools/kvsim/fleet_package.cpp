// Before any run: the package is read by kvpack, the one program that reads packages as
// the tool does, and a package whose runs would prove nothing is refused.
#include "fleet_package.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "fleet.h"

namespace kvsim_fleet {

namespace fs = std::filesystem;

namespace {

// Turns a program file into a Package by running kvpack on it and reading the printed text.
// read_package tests the file and kvpack, then inspect runs kvpack in a child process and collects
// its output and exit code. Code 0 hands the text to parse_inspect; with another code the text is
// searched for a reason, which goes into the exception. first_bytes returns fewer than n bytes for
// a shorter file and none for one that cannot be opened.
std::string first_bytes(const std::string& file, size_t n) {
    std::ifstream in(file, std::ios::binary);
    std::string s(n, '\0');
    in.read(s.data(), static_cast<std::streamsize>(n));
    s.resize(static_cast<size_t>(in.gcount()));
    return s;
}

// kvpack inspect FILE, standard output and error together; the exit code.
int inspect(const fs::path& kvpack, const std::string& file, std::string& text) {
    int pipe_fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of kvpack; the copies dup2 puts on 1 and
    // 2 lose that flag and stay open.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        throw FleetError{std::string("fleet: cannot start kvpack: ") + std::strerror(errno)};
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        throw FleetError{std::string("fleet: cannot start kvpack: ") + std::strerror(errno)};
    }
    if (pid == 0) {
        ::dup2(pipe_fds[1], 1);
        ::dup2(pipe_fds[1], 2);
        // execv returns only on failure; _exit then leaves without flushing stdio buffers copied
        // from the parent, and the caller sees 127.
        std::string program = kvpack.string(), command = "inspect", path = file;
        char* argv[] = {program.data(), command.data(), path.data(), nullptr};
        ::execv(program.c_str(), argv);
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    char buffer[4096];
    // Drained before waitpid: a child with more output than the pipe holds would otherwise block
    // while the parent waits for it.
    for (;;) {
        ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit code; -1 cannot be mistaken for one.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r'))
        s.pop_back();
    size_t start = s.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : s.substr(start);
}

} // namespace

// Works line by line: text before "configuration" is skipped, and the first line after it without
// a two-space indent stops the reading. Four spaces mean a field of the latest entry, two a
// setting of the package.
Package parse_inspect(const std::string& file, const std::string& text) {
    Package p;
    p.file = file;
    std::istringstream in(text);
    std::string line;
    bool in_configuration = false;
    while (std::getline(in, line)) {
        if (line == "configuration") {
            in_configuration = true;
            continue;
        }
        if (!in_configuration)
            continue;
        if (line.rfind("  ", 0) != 0) // "images: N" ends the configuration
            break;
        // Only the first colon splits, so "    model: A:B" gives the key "model" and the value
        // "A:B".
        size_t colon = line.find(':');
        if (line.rfind("  entry ", 0) == 0 && colon == std::string::npos) {
            PackageEntry e;
            e.index = p.entries.size();
            p.entries.push_back(e);
        } else if (colon != std::string::npos) {
            std::string key = trim(line.substr(0, colon));
            std::string value = trim(line.substr(colon + 1));
            if (line.rfind("    ", 0) == 0 && !p.entries.empty())
                p.entries.back().fields[key] = value;
            else if (key == "strategy")
                p.strategy = value.substr(0, value.find(" ("));
            else if (key == "customer")
                p.customer = value.substr(0, value.find(" ("));
        }
    }
    return p;
}

Package read_package(const std::string& file, const fs::path& kvpack) {
    // Tested before the execute permission, so that a Windows program gets this advice and a
    // refusal, not the plain error below.
    if (first_bytes(file, 2) == "MZ")
        throw FleetRefusal{"fleet: " + file +
                           " is a Windows program: pack the same description onto the Linux "
                           "kvupdate (kvpack build DESCRIPTION.json -o OUT) and run the fleet "
                           "on that"};
    if (::access(file.c_str(), X_OK) != 0)
        throw FleetError{"fleet: " + file + " is not a program that can be run"};
    if (::access(kvpack.c_str(), X_OK) != 0)
        throw FleetError{"fleet: cannot read the package: no kvpack at " + kvpack.string()};
    std::string text;
    const int rc = inspect(kvpack, file, text);
    if (rc == 0)
        return parse_inspect(file, text);

    // kvpack's own verdict, "kvpack inspect: FILE: <why>", and the tool's first line,
    // which names the cause: printed indented, under the consistency check's heading when
    // the package loaded (the entries' fields are indented as deep above it).
    std::istringstream in(text);
    std::string line, verdict, tool_line;
    const std::string prefix = "kvpack inspect: " + file + ": ";
    // With a configuration section printed, a four-space line may be an entry's field, so
    // tool_line waits for the check's heading; without one, the first such line is taken.
    bool loaded = text.find("\nconfiguration\n") != std::string::npos, checking = false;
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0 && verdict.empty())
            verdict = line.substr(prefix.size());
        else if (line == "binary consistency check:")
            checking = true;
        else if (line.rfind("    ", 0) == 0 && tool_line.empty() && (checking || !loaded))
            tool_line = trim(line);
    }
    if (verdict.rfind("no package", 0) == 0)
        throw FleetRefusal{"fleet: " + file +
                           " carries no package: it would run from its command line and leave "
                           "every drive alone (pack one with kvpack build DESCRIPTION.json -o "
                           "OUT)"};
    // Reached when kvpack printed no line with the prefix, as when it could not be started:
    // "kvpack inspect ended with 127".
    if (verdict.empty())
        verdict = "kvpack inspect ended with " + std::to_string(rc);
    throw FleetRefusal{"fleet: " + file + ": " + verdict +
                       (tool_line.empty() ? std::string() : ": " + tool_line) +
                       "; kvupdate would not run it"};
}

} // namespace kvsim_fleet
