#pragma once
// Loading the process's simulated machine, writing its state back, and the
// inspection interface tests use. None of this is part of the win surface.
#include <string>
#include <vector>

#include "sim/drivers/driver.h"

namespace kvsim {

class Machine;
class WrapperLibrary; // sim/drivers/wrapper_library.h

// Replace the process's machine. Each throws MachineError with a clear message; on
// failure the previous machine stays.
void load_machine_text(const std::string& json_text); // nothing is written back
void load_machine_file(const std::string& path);      // state is written back to path
void load_default_machine();                          // the built-in fleet
// What the process start does: KVSIM_MACHINE names a file, or the default machine.
void load_machine_from_environment();
// The text Windows hands a program's entry, rebuilt from a Linux start's arguments:
// without the program name, and joined by blanks as they are (the shell has already
// taken the user's own quotes off).
std::string command_line_of(int argc, char** argv);

// Atomic write-back (temporary file, flush, rename) of a machine loaded from a file;
// does nothing for the default machine and for text machines.
void save_machine();

Machine& machine();

// The built-in default machine as a machine file (what `kvsim init` writes).
std::string default_machine_text();

// Inspection.
Drive* find_drive(const std::string& id);
// The wrapper library of the machine by file name (any case), or null.
std::shared_ptr<WrapperLibrary> find_library(const std::string& file);
std::vector<Controller*> controllers();
size_t open_handle_count(); // open device handles
struct OpenHandleInfo {
    std::string path;   // as it was opened
    std::string target; // what it reaches ("disk 0 on PCI\VEN_...", "storage port 2 of ...")
    win::DWORD access = 0, share = 0;
};
std::vector<OpenHandleInfo> open_handles();

// Test hook: when set, save_machine writes and flushes the temporary file and then
// stops before the rename, as a crash there would, throwing MachineError.
void set_save_interrupted_before_rename(bool on);

} // namespace kvsim
