#pragma once
// The tool's entry, as the platform's process start calls it: the command line
// without the program's own name, leading blanks skipped. Returns the exit code.
#include "win/types.h"

int kvupdate_main(win::HINSTANCE instance, char* command_line, int show_command);
