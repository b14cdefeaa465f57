// The Linux process start of kvcapture: the simulated machine KVSIM_MACHINE names (or
// the default machine) is loaded and captured. Unlike kvupdate's start it never writes
// the machine back: a capture leaves the machine it reads as it was.
#include <cstdio>
#include <string>

#include "kvcapture/capture.h"
#include "sim/sim.h"

int main(int argc, char** argv) {
    try {
        kvsim::load_machine_from_environment();
    } catch (const kvsim::MachineError& e) {
        std::fprintf(stderr, "kvcapture: %s\n", e.what());
        return 1;
    }
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            line += ' ';
        line += argv[i];
    }
    return kvcapture_main(line.c_str());
}
