/*
 * Reads a regular file into memory in one go, and replaces a file so that its path shows either
 * the old content or the complete new one. Both functions loop over partial transfers, retry when
 * a signal interrupts them, and return false with a reason in error.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kvpack {

bool read_whole_file(const std::string& path, bytes& out, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file";
        ::close(fd);
        return false;
    }
    // The size taken here is fixed: bytes appended later are not read, and an end of file before
    // this size is an error. An empty file succeeds with empty out.
    out.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? std::strerror(errno) : "file shrank while it was read";
            ::close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return true;
}

bool write_atomically(const std::string& path, const bytes& data, mode_t mode, std::string& error) {
    std::filesystem::path target(path);
    std::filesystem::path folder = target.parent_path();
    if (folder.empty())
        folder = ".";
    // In the same folder, so that the rename never crosses file systems.
    std::string temp = (folder / ("." + target.filename().string() + ".kvpack-XXXXXX")).string();
    // mkstemp puts the real name into temp, which the later steps use, and opens the file for its
    // owner alone; fchmod sets the wanted mode below.
    int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        error =
            "cannot create a temporary file in " + folder.string() + ": " + std::strerror(errno);
        return false;
    }
    auto fail = [&](const char* what) {
        // The message is built first, since close and unlink may change errno.
        error = std::string(what) + " " + temp + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    };
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail("cannot write");
        done += static_cast<size_t>(n);
    }
    if (::fchmod(fd, mode) != 0)
        return fail("cannot set the permissions of");
    // Flushed before the rename, so that after a crash the final name does not stand for data that
    // never reached the disk.
    if (::fsync(fd) != 0)
        return fail("cannot flush");
    // Does not go through fail, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        error = "cannot close " + temp + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        error = "cannot rename " + temp + " to " + path + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    // The rename itself reaches the disk with the folder.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new file is already in place, so a folder that cannot be opened or flushed does not turn
    // the result into a failure.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

} // namespace kvpack
