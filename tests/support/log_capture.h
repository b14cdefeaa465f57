#pragma once
// A sink that keeps every line handed to it, for tests that read what was logged.
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "support/log_lines.h"

class log_capture {
  public:
    log_capture() {
        log_reset_for_tests();
        lines().clear();
        log_add_sink(&log_capture::sink);
    }
    ~log_capture() { log_reset_for_tests(); }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    // Every call of the log function, in order.
    static std::vector<std::string>& lines() {
        static std::vector<std::string> kept;
        return kept;
    }
    static std::string text() {
        std::string all;
        for (const std::string& line : lines())
            all += line;
        return all;
    }

  private:
    static void sink(const char* line) {
        static std::mutex lock;
        std::lock_guard<std::mutex> guard(lock);
        lines().emplace_back(line);
    }
};

namespace test_support {

// Whether the log function was handed `line` (with its line end).
inline bool has_line(const std::string& line) {
    return has_line(log_capture::lines(), line);
}

} // namespace test_support
