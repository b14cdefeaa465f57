// A machine file's text through the simulator's loader. A file it cannot use must be
// refused with a MachineError; anything else escaping the loader is a finding.
#include <cstdint>
#include <string>

#include "sim/machine/sim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        kvsim::load_machine_text(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const kvsim::MachineError&) {
    }
    return 0;
}
