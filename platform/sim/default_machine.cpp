// The built-in machine used when KVSIM_MACHINE names no file.
#include "sim/sim.h"

namespace kvsim {

std::string default_machine_text() {
    return R"({
  "comment": "The built-in default machine of the simulator.",
  "release": "10",
  "pci": [
    {"instance_id": "ACPI\\PNP0A08\\0", "bus": 0},
    {"instance_id": "PCI\\VEN_8086&DEV_A110&SUBSYS_72708086&REV_F0\\3&11583659&0&E0", "parent": "ACPI\\PNP0A08\\0", "bus": 0}
  ]
}
)";
}

} // namespace kvsim
