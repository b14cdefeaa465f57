#pragma once
// What the fuzz targets share: a sink that takes every line (so that each message is
// formatted, as in a /debug run) and a scratch file for entry points that read files.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log.h"

namespace fuzz {

inline void discard_line(const char* line) {
    // Read the line so that a bad pointer or a missing terminator shows (the sanitizer
    // checks the bytes strlen reads).
    volatile size_t n = std::strlen(line);
    (void)n;
}

inline void print_line(const char* line) {
    std::fputs(line, stderr);
}

// Every message at every threshold is formatted and handed to a sink; with KVFUZZ_LOG
// set (reading what a reproducer does) the lines go to stderr.
inline void log_everything() {
    static const bool once = [] {
        log_add_sink(std::getenv("KVFUZZ_LOG") != nullptr ? print_line : discard_line);
        return true;
    }();
    (void)once;
    log_level = LOG_DEBUG;
}

// A file of this process, rewritten with each input.
inline const std::string& scratch_path(const char* what) {
    static const std::string path = [what] {
        const char* dir = std::getenv("TMPDIR");
        return std::string(dir != nullptr ? dir : "/tmp") + "/kvfuzz-" + what + "-" +
               std::to_string(::getpid());
    }();
    return path;
}

inline void write_file(const std::string& path, const uint8_t* data, size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(data, 1, size, file) != size)
        std::abort();
    std::fclose(file);
}

} // namespace fuzz
