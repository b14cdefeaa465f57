// The log: formatting into a bounded line, the sink table and the file sink.
#include "common/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "win/base.h"

unsigned log_level = 0;
void* (*log_calloc)(size_t count, size_t size) = std::calloc;

namespace {

constexpr size_t LOG_LINE_SIZE = 4096;
constexpr unsigned LOG_MAX_SINKS = 4096;

log_sink sinks[LOG_MAX_SINKS];
unsigned sink_count = 0;
char* path = nullptr;
void* mutex = nullptr;
// The log file as the sink keeps it open, for the path set last; only the sink uses it,
// under the log mutex.
std::FILE* log_file = nullptr;

// std::localtime hands out one shared result; time stamps are rare, so a lock is
// cheaper than caring about which thread asked.
std::mutex local_time_lock;

bool is_ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

} // namespace

void log_printf(const char* format, ...) {
    // On the caller's stack so that threads never share a line being built. Not cleared
    // first: vsnprintf terminates what it writes, and clearing 4 KiB for each line was a
    // tenth of a scan that logs its details. A format it cannot convert leaves an empty
    // line rather than whatever it wrote before failing.
    char line[LOG_LINE_SIZE];
    va_list args;
    va_start(args, format);
    if (std::vsnprintf(line, sizeof line, format, args) < 0)
        line[0] = '\0';
    va_end(args);
    for (unsigned i = 0; i < sink_count; ++i)
        sinks[i](line);
}

int log_add_sink(log_sink sink) {
    if (sink_count >= LOG_MAX_SINKS)
        return 1;
    sinks[sink_count++] = sink;
    return 0;
}

void log_file_sink(const char* line) {
    // An abandoned mutex is still ours once the wait returns; refusing to write and
    // never releasing it would block every other thread's lines for good.
    win::DWORD wait = win::WaitForSingleObject(mutex, win::INFINITE);
    if (wait != win::WAIT_OBJECT_0 && wait != win::WAIT_ABANDONED)
        return;
    if (path != nullptr) {
        // Kept open between lines: opening and closing the file for each line made a
        // /debug log, whose hex dumps are one call per row, cost several times the run
        // it records. Each line is flushed before the mutex is released, so the file
        // is complete whenever the process stops, and a file that could not be opened
        // is tried again with the next line.
        if (log_file == nullptr)
            log_file = std::fopen(path, "a");
        if (log_file != nullptr) {
            std::fputs(line, log_file);
            std::fflush(log_file);
        }
    }
    win::ReleaseMutex(mutex);
}

void log_set_path(const char* new_path) {
    if (log_file != nullptr) {
        std::fclose(log_file);
        log_file = nullptr;
    }
    std::free(path);
    path = nullptr;
    if (new_path != nullptr) {
        size_t length = std::strlen(new_path);
        path = static_cast<char*>(std::malloc(length + 1));
        if (path != nullptr)
            std::memcpy(path, new_path, length + 1);
    }
}

const char* log_get_path() {
    return path;
}

void log_set_mutex(void* mutex_handle) {
    mutex = mutex_handle;
}

void log_format_time(char out[26], const struct tm* t) {
    static const char* const weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const char* weekday = (t->tm_wday >= 0 && t->tm_wday < 7) ? weekdays[t->tm_wday] : "???";
    const char* month = (t->tm_mon >= 0 && t->tm_mon < 12) ? months[t->tm_mon] : "???";
    // Fields out of their usual ranges would widen the text; it stays cut to the
    // caller's 26 bytes.
    char text[96] = {};
    std::snprintf(text, sizeof text, "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n", weekday, month, t->tm_mday,
                  t->tm_hour, t->tm_min, t->tm_sec, 1900 + t->tm_year);
    std::memcpy(out, text, 25);
    out[25] = '\0';
}

void log_timestamp(const char* label) {
    if (log_level < LOG_INFO)
        return;
    char text[26] = {};
    std::time_t now = std::time(nullptr);
    {
        std::lock_guard<std::mutex> guard(local_time_lock);
        const struct tm* local = std::localtime(&now);
        if (local == nullptr)
            return;
        log_format_time(text, local);
    }
    log_printf("%s: %s", label, text);
}

void log_hex_dump(const char* label, const void* data, size_t length) {
    char* hex = static_cast<char*>(log_calloc(1, LOG_LINE_SIZE));
    char* chars = static_cast<char*>(log_calloc(1, LOG_LINE_SIZE));
    char* scratch = static_cast<char*>(log_calloc(1, LOG_LINE_SIZE));
    if (hex == nullptr || chars == nullptr || scratch == nullptr) {
        log_printf("could not dmp %s - oom", label);
        std::free(hex);
        std::free(chars);
        std::free(scratch);
        return;
    }

    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    log_printf("%s:", label);
    size_t hex_length = 0;
    size_t char_length = 0;
    for (size_t i = 0; i < length; ++i) {
        if (i % 16 == 0) {
            log_printf("%-50s %-16s", hex, chars);
            int n =
                std::snprintf(hex, LOG_LINE_SIZE, "\n%04llx:", static_cast<unsigned long long>(i));
            hex_length = n > 0 ? static_cast<size_t>(n) : 0;
            hex[hex_length] = '\0';
            char_length = 0;
        }
        int n = std::snprintf(scratch, LOG_LINE_SIZE, " %02x", bytes[i]);
        if (n > 0 && hex_length + static_cast<size_t>(n) < LOG_LINE_SIZE) {
            std::memcpy(hex + hex_length, scratch, static_cast<size_t>(n) + 1);
            hex_length += static_cast<size_t>(n);
        }
        chars[char_length++] = is_ascii_alnum(bytes[i]) ? static_cast<char>(bytes[i]) : '.';
        chars[char_length] = '\0';
    }
    log_printf("%-54s %-16s\n", hex, chars);
    std::free(hex);
    std::free(chars);
    std::free(scratch);
}

void log_reset_for_tests() {
    sink_count = 0;
    log_set_path(nullptr);
    mutex = nullptr;
    log_level = 0;
    log_calloc = std::calloc;
}
