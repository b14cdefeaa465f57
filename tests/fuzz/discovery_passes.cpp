// The discovery passes on their own (the RAID ones are raid_passes): the first byte
// chooses a pass and a small machine it finds something on (disks, with NevoX
// controllers behind them as well; IDE and storage controllers; enclosures; USB hubs),
// and only that pass runs while the rest of the input answers for the machine's
// drivers.
#include "routes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::run_route(fuzz::routes::discovery_passes, data, size);
    return 0;
}
