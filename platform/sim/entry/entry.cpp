// The Linux process start of kvupdate: load the simulated machine, rebuild the
// Windows command line from argv, run the tool, write the machine state back.
#include <cstdio>
#include <string>
#include <vector>

#include "sim/drives/command_record.h"
#include "sim/machine/sim.h"
#include "sim/window/window_system.h"
#include "win/entry.h"

int main(int argc, char** argv) {
    try {
        kvsim::load_machine_from_environment();
    } catch (const kvsim::MachineError& e) {
        std::fprintf(stderr, "kvupdate: %s\n", e.what());
        return 1;
    }

    std::string line = kvsim::command_line_of(argc, argv);
    std::vector<char> text(line.begin(), line.end());
    text.push_back('\0');

    int rc = kvupdate_main(kvsim::window::module_instance(), text.data(), 1 /* SW_SHOWNORMAL */);
    // Windows ends the threads a window run leaves behind with the process; here they are
    // given their last lines first, and the drives are saved after them.
    kvsim::window::wait_for_threads(10000);

    std::string record_error;
    if (!kvsim::command_record::write_from_environment(&record_error))
        std::fprintf(stderr, "kvupdate: %s\n", record_error.c_str());
    try {
        kvsim::save_machine();
    } catch (const kvsim::MachineError& e) {
        std::fprintf(stderr, "kvupdate: %s\n", e.what());
        return 1;
    }
    return rc;
}
