#pragma once
// The capture: the machine the process runs on, written as a machine file.

// Runs kvcapture with its command line (arguments separated by blanks, without the
// program's name; double quotes keep an argument with blanks together): writes the
// file, prints one line, returns the exit code (0 written, 1 the file cannot be
// written, 2 a wrong command line).
int kvcapture_main(const char* command_line);
