#pragma once
// The error record every fallible operation fills, and its four-line print.
#include <cstdint>

struct error_record {
    uint32_t code;    // 0 none; 1 general, 2 not supported, 3 no interface,
                      // 4 OS request failed, 5 RAID library failed, 6 device error
    uint32_t subcode; // family detail: system error, device status, library status
    char file[128];
    char function[128];
    uint32_t line;
    char message[4096];
};

enum : uint32_t {
    ERROR_CODE_GENERAL = 1,
    ERROR_CODE_NOT_SUPPORTED = 2,
    ERROR_CODE_NO_INTERFACE = 3,
    ERROR_CODE_OS = 4,
    ERROR_CODE_LIBRARY = 5,
    ERROR_CODE_DEVICE = 6,
};

// Fills the record and returns 1 (also for a null record, which is left alone),
// so a failing operation can `return error_set(...)`.
int error_set(error_record* err, uint32_t code, uint32_t subcode, const char* file,
              const char* function, uint32_t line, const char* format, ...)
    __attribute__((format(printf, 7, 8)));
// Sets code and subcode to 0 and keeps the texts; returns 0.
int error_clear(error_record* err);
bool error_is_set(const error_record* err);
// Logs code, subcode, message and location, whatever the log level.
void error_print(const error_record* err);

// Each module defines `kv_source` (its source path without extension, such as
// "yadl/windows/yadl_nvme_windows") and reports through this.
#define ERROR_SET(err, code, subcode, ...)                                                         \
    error_set((err), (code), (subcode), kv_source, __func__, __LINE__, __VA_ARGS__)
