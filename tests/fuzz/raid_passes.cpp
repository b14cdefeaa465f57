// The RAID discovery passes on their own: the first byte chooses the CSMI pass (phy
// information, RAID information and each set's configuration) or the Intel RSTe pass
// (volumes, their members, pass-through and spare disks), each on a small controller,
// and only that pass runs while the rest of the input answers for its driver. Apart
// from the other passes because their inputs can be large: a RAID configuration of 255
// drives is 34 KB of answer.
#include "routes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::run_route(fuzz::routes::raid_passes, data, size);
    return 0;
}
