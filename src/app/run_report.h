#pragma once
// The run report: a JSON document of one run for the administrator who deployed the
// tool, written when the run ends (/report=PATH). Its schema is in docs/run-report.md.
#include <cstdint>
#include <string>

#include "app/update_record.h"

// Why a run ended before its update phase; REPORT_STOP_NONE for a run that got there.
enum report_stop : uint32_t {
    REPORT_STOP_NONE = 0,
    REPORT_STOP_PACKAGE_INCONSISTENT = 1,
    REPORT_STOP_RESOURCES = 2,
    REPORT_STOP_WINDOW_CLASS = 3,
    REPORT_STOP_WINDOW_CREATION = 4,
};

// Notes the start time; with /report= and a log, keeps the log's lines from here on,
// from which a failed device's reason is taken. Call once the log is set up.
void run_report_begin();
// Notes every record's decision and identity as the record stage left them.
void run_report_note_records(const update_record* records, uint32_t count);
// Writes the report when /report= was given; a report that cannot be written is
// logged and changes nothing else.
void run_report_finish(int exit_code, report_stop stop);

// The document itself (for the writer and the tests).
std::string run_report_document(int exit_code, report_stop stop);
// A text of the tool's bytes as JSON can carry it: each byte is the Unicode character
// of the same number.
std::string report_text(const char* text);
// The SHA-256 of a file as lower-case hex, through the platform's CNG; empty when the
// file cannot be read or hashed.
std::string report_file_sha256(const char* path);
// Writes the text to the path atomically (a temporary file beside it, flushed,
// renamed over it); an empty result, or the system's error.
std::string report_write_file(const char* path, const std::string& text);
// Test support: forgets the lines and records kept.
void run_report_reset_for_tests();
