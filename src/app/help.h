#pragma once
// The usage and version texts: asked for, they end the run before the package is
// unpacked or any device is touched.
#include <string>

#include "app/update_options.h"

enum help_request {
    HELP_NONE = 0,
    HELP_USAGE = 1,
    HELP_VERSION = 2,
};

// What the command line asks for: a help or version token (parsed into the options),
// or a first word of -h, -?, --help or --version. Usage wins over the version.
help_request help_requested(const update_options* options, const char* command_line);
std::string help_usage_text();
std::string help_version_text();
// Shows the text on the console of the process that started the tool, or in a message
// box when there is none; returns the exit code (0).
int help_show(help_request request);
// Writes the text to the parent process's console; false when there is none or the
// write fails.
bool help_write_console(const std::string& text);
