// The Linux process start of kvcapture: the simulated machine KVSIM_MACHINE names (or
// the default machine) is loaded and captured. Unlike kvupdate's start it never writes
// the machine back: a capture leaves the machine it reads as it was.
#include <cstdio>
#include <string>

#include "kvcapture/capture.h"
#include "sim/machine/sim.h"

int main(int argc, char** argv) {
    try {
        kvsim::load_machine_from_environment();
    } catch (const kvsim::MachineError& e) {
        std::fprintf(stderr, "kvcapture: %s\n", e.what());
        return 1;
    }
    return kvcapture_main(kvsim::command_line_of(argc, argv).c_str());
}
