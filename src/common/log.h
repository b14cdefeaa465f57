#pragma once
// The tool's log: one printf-like function that hands finished lines to the sinks.
// Callers compare log_level with the message's threshold before calling, so a
// suppressed message is never formatted.
#include <cstddef>
#include <cstdint>

enum : unsigned {
    LOG_ERROR = 10,
    LOG_INFO = 20,
    LOG_DETAIL = 30,
    LOG_DEBUG = 40,
};

extern unsigned log_level;

using log_sink = void (*)(const char* line);

// Emits a message only when the level reaches its threshold; the arguments are not
// even evaluated otherwise.
#define LOG_AT(threshold, ...)                                                                     \
    do {                                                                                           \
        if (log_level >= (threshold))                                                              \
            log_printf(__VA_ARGS__);                                                               \
    } while (0)

// Formats into a zero-filled 4096-byte line (cut at 4095 characters) and calls every
// sink in registration order. Adds nothing: formats carry their own "\n".
void log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Appends a sink (at most 4096); returns 0, or 1 when the table is full.
int log_add_sink(log_sink sink);
// The file sink: appends the line to the log path under the log mutex and flushes it
// before the mutex is released; the file stays open between lines until the path is
// set again.
void log_file_sink(const char* line);
// Log path (heap copy) and the log mutex the file sink serialises on. The run
// sequence sets both before registering the sink.
void log_set_path(const char* path);
const char* log_get_path();
void log_set_mutex(void* mutex_handle);
// "%s: %s" with the label and the 24-character local time plus "\n", when
// log_level >= LOG_INFO.
void log_timestamp(const char* label);
// Renders a time in the fixed form "Mon Jan  6 14:03:09 2025\n" (25 bytes + NUL).
void log_format_time(char out[26], const struct tm* t);
// The labelled hex dump of command buffers (rows of 16 bytes).
void log_hex_dump(const char* label, const void* data, size_t length);

// The allocator behind the hex dump's buffers (std::calloc); tests replace it to
// reach the out-of-memory line.
extern void* (*log_calloc)(size_t count, size_t size);

// Test support: forget all sinks, the path and the mutex, set the level to 0 and
// restore the allocator.
void log_reset_for_tests();
