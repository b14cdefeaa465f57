// The ATA and SCSI transports on their own: the first byte chooses one (ATA
// pass-through of the in-box AHCI driver, Intel RST with its "IntelFw " firmware
// interface, CSMI STP pass-through, SCSI pass-through, SAT through a SAS HBA and
// through a USB bridge), a record is built as discovery leaves it, and the drive is
// identified and updated while the rest of the input answers for its driver.
#include "routes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::run_route(fuzz::routes::ata_scsi_transports, data, size);
    return 0;
}
