// The process's machine: loading, write-back and the inspection interface.
#include "sim/machine/sim.h"
#include "sim/window/window_system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/drivers/wrapper_library.h"
#include "sim/machine/machine.h"

namespace kvsim {
namespace {

// Guards the slot, not the machine in it: callers copy the shared_ptr out under the lock and work
// on the machine without it.
std::mutex current_lock;
std::shared_ptr<Machine>& current_slot() {
    static auto* m = new std::shared_ptr<Machine>; // outlives static destructors
    return *m;
}
std::atomic<bool> interrupt_before_rename{false};

// Window settings are read before the slot is assigned, so an exception from them leaves the
// previous machine in place.
void install(std::shared_ptr<Machine> m) {
    const json& doc = m->document;
    window::configure(doc.is_object() && doc.contains("window")
                          ? window::Settings::from_json(doc["window"])
                          : window::Settings{});
    std::lock_guard<std::mutex> g(current_lock);
    // If the slot held the last reference, the old machine is destroyed here with current_lock
    // held, so its destructor must not call current_machine().
    current_slot() = std::move(m);
}

// Turns text into a Machine that nobody else sees yet; `what` names the source and starts every
// error message thrown here.
std::shared_ptr<Machine> parse(const std::string& text, const std::string& what) {
    json doc;
    if (text.find_first_not_of(" \t\r\n") == std::string::npos)
        throw MachineError(what + ": is empty (the smallest machine is {})");
    try {
        doc = json::parse(text);
    } catch (const json::exception& e) {
        // Syntax errors are parse_error; a number beyond a double's range is out_of_range.
        // nlohmann's message: "[json.exception.parse_error.101] parse error at line 3, column 5:
        // ..."
        std::string msg = e.what();
        auto p = msg.find("] ");
        throw MachineError(
            what + ": not valid JSON: " + (p == std::string::npos ? msg : msg.substr(p + 2)));
    }
    try {
        return Machine::from_json(doc);
    } catch (const MachineError& e) {
        // Caught ahead of std::exception and rethrown only to put the source's name in front of
        // the message.
        throw MachineError(what + ": " + e.what());
    } catch (const json::exception& e) {
        throw MachineError(what + ": " + e.what());
    } catch (const std::exception& e) {
        // Whatever a factory throws, the process start reports it as a machine error.
        throw MachineError(what + ": " + e.what());
    }
}

std::string read_file(const std::string& path) {
    std::error_code ec;
    // Opening a folder for reading can succeed on Linux and fail only at the first read, so it is
    // refused up front. With the error_code overload a missing path gives false and is reported by
    // the open below.
    if (std::filesystem::is_directory(path, ec))
        throw MachineError("machine file " + path + ": is a folder, not a file");
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // Saved first, because building the message may change errno.
        int err = errno;
        throw MachineError("machine file " + path + ": cannot be read: " + std::strerror(err));
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    // An empty file does not set badbit on `in`; it comes back as "" and parse reports it as
    // empty.
    if (in.bad())
        throw MachineError("machine file " + path + ": cannot be read");
    return ss.str();
}

// Writes the whole string, going on after partial writes. On failure it closes fd and removes tmp
// before it throws, so the caller must touch neither again.
void write_all(int fd, const std::string& data, const std::string& tmp) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            throw MachineError("machine file " + tmp +
                               ": cannot be written: " + std::strerror(err));
        }
        done += static_cast<size_t>(n);
    }
}

} // namespace

// When nothing has been loaded, the first call builds a machine from {}. That happens under the
// lock, so concurrent first callers share one machine, and Machine::from_json must not call back
// into this function.
std::shared_ptr<Machine> current_machine() {
    std::lock_guard<std::mutex> g(current_lock);
    auto& slot = current_slot();
    if (!slot)
        slot = Machine::from_json(json::object());
    return slot;
}

void load_machine_text(const std::string& json_text) {
    install(parse(json_text, "machine text"));
}

void load_machine_file(const std::string& path) {
    auto m = parse(read_file(path), "machine file " + path);
    // A non-empty `file` is what makes save_machine write, so it is set before the machine becomes
    // visible to others.
    m->file = path;
    install(std::move(m));
}

void load_default_machine() {
    install(parse(default_machine_text(), "default machine"));
}

void load_machine_from_environment() {
    const char* path = std::getenv("KVSIM_MACHINE");
    // A variable that is set but empty counts as unset.
    if (path == nullptr || *path == '\0')
        load_default_machine();
    else
        load_machine_file(path);
}

// Arguments {"prog", "a b", "c"} give "a b c"; a start without arguments gives an empty line.
std::string command_line_of(int argc, char** argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            line += ' ';
        line += argv[i];
    }
    return line;
}

void set_save_interrupted_before_rename(bool on) {
    interrupt_before_rename = on;
}

namespace {

// Temporary files that earlier write-backs of `path` left when they were killed between
// the write and the rename: "<file>.tmp.<pid>" whose process no longer runs. One of a
// process that still runs is its write-back in progress and stays.
void remove_stale_temporaries(const std::string& path) {
    namespace fs = std::filesystem;
    const fs::path file(path);
    const std::string prefix = file.filename().string() + ".tmp.";
    // A bare file name such as "m.json" has no parent path, so the current folder is searched.
    const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
    std::error_code ec;
    // An error while listing ends the loop without a report: this cleanup is optional and must not
    // stop the write-back.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string digits = name.substr(prefix.size());
        // Nine digits at most keep the value within pid_t (999999999 is below 2147483647) and keep
        // std::stol from throwing.
        if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const long pid = std::stol(digits);
        if (pid <= 0 || pid == ::getpid())
            continue;
        // Signal 0 sends nothing and only asks whether the process exists. A failure such as EPERM
        // still means that it does, so only ESRCH lets the file go.
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue;
        std::error_code ignored;
        fs::remove(it->path(), ignored);
    }
}

} // namespace

// Collects the drives' states, writes and flushes them to a temporary file, then renames it over
// the machine file. Until the rename the old file is untouched, so a failure on the way loses
// nothing that was saved before.
void save_machine() {
    // This reference keeps the machine, and with it the `path` reference below, alive even if
    // another machine is loaded meanwhile.
    auto m = current_machine();
    if (m->file.empty())
        return;
    // Works on a copy: the document keeps the definitions as loaded, and parts that are not drives
    // are written back unchanged.
    json doc = m->document;
    for (auto& [id, where] : m->drive_definitions) {
        Drive& d = *m->drives.at(id);
        // Locked one drive at a time, so each drive's state is consistent in itself, but the file
        // is not a snapshot of one moment across drives.
        std::lock_guard<std::mutex> g(d.mutex);
        doc[where] = d.to_json();
    }
    std::string text = doc.dump(2) + "\n";

    // Same folder as the file, so the rename stays on one file system and is atomic.
    const std::string& path = m->file;
    remove_stale_temporaries(path);
    // The process id keeps processes that save the same file apart, and remove_stale_temporaries
    // relies on this form of the name.
    std::string tmp = path + ".tmp." + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        int err = errno;
        throw MachineError("machine file " + path + ": cannot write " + tmp + ": " +
                           std::strerror(err));
    }
    // The new file takes the old one's permissions; open's mode went through the umask.
    struct stat old_file;
    // Without an old file the stat fails, the fchmod is skipped and the mode from open stays.
    if (::stat(path.c_str(), &old_file) == 0 && ::fchmod(fd, old_file.st_mode & 07777) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        throw MachineError("machine file " + path + ": cannot keep its mode on " + tmp + ": " +
                           std::strerror(err));
    }
    write_all(fd, text, tmp);
    // The data must reach the disk before the rename; otherwise a power loss could leave the final
    // name on incomplete contents.
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        throw MachineError("machine file " + path + ": cannot flush " + tmp + ": " +
                           std::strerror(err));
    }
    ::close(fd);
    // The same point for whole-process tests: the process is killed here, as a crash
    // or a power loss between the write and the rename would stop it.
    const char* kill_here = std::getenv("KVSIM_KILL_BEFORE_RENAME");
    if (kill_here != nullptr && std::strcmp(kill_here, "1") == 0)
        ::raise(SIGKILL);
    if (interrupt_before_rename)
        throw MachineError("machine file " + path +
                           ": write-back stopped before the rename (test hook)");
    // The old file is still whole when this fails, so only the temporary one has to go.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw MachineError("machine file " + path + ": cannot replace it: " + std::strerror(err));
    }
    // The rename itself is durable once the folder is flushed.
    std::string dir =
        path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
    // For "a/m.json" the folder is "a/", for "/m.json" it is "/". A failure here is not reported,
    // since the new file is already in place.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

// The reference does not keep the machine alive: it is good only while the slot or another owner
// holds it, so don't keep it across a load.
Machine& machine() {
    return *current_machine();
}

// The pointer belongs to the machine and lives no longer than it does; an unknown id gives null.
Drive* find_drive(const std::string& id) {
    auto m = current_machine();
    auto it = m->drives.find(id);
    return it == m->drives.end() ? nullptr : it->second.get();
}

std::vector<Controller*> controllers() {
    auto m = current_machine();
    std::vector<Controller*> out;
    for (auto& c : m->controllers)
        out.push_back(c.get());
    return out;
}

std::shared_ptr<WrapperLibrary> find_library(const std::string& file) {
    for (auto& lib : machine().libraries)
        if (iequals(lib->file, file))
            return lib;
    return nullptr;
}

} // namespace kvsim
