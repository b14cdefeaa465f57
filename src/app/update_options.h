#pragma once
// The parsed command line. Every text is its own heap copy; null when absent.
#include <cstdint>

struct update_options {
    char* log_path;
    uint32_t silent;
    uint32_t debug;
    char* binary;
    char* target;
    char* scsi_port;
    char* sas_address;
    uint32_t firmware_activate;
    // The administrator's options: the run report's path, a run that changes nothing,
    // and the help and version texts that end the run before it starts.
    char* report_path;
    uint32_t check;
    uint32_t help;
    uint32_t version;
};

// A zero-filled copy of the command line with 257 bytes of room, after the
// file-name rule put "/D:" in front of a bare firmware file name.
char* prepare_command_line(const char* command_line);
// Clears the record and fills it from the prepared text; always returns 0.
int parse_command_line(update_options* options, const char* text);
