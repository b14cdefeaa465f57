#pragma once
// The CSMI requests a SAS or RAID driver answers on its SCSI port: driver information,
// phy information, RAID information and configuration, and STP pass-through of ATA
// commands to the SATA drives behind it. Shared by Intel RST and the CSMI-capable SAS
// driver.
#include <string>

#include "sim/drivers/raid_model.h"
#include "sim/drivers/srb_request.h"

namespace kvsim {

struct CsmiIdentity {
    std::string name;                     // szName, the driver's file name
    std::string description;              // szDescription
    std::array<uint8_t, 8> sas_address{}; // the controller's own phys
};

// True when the request carries a CSMI signature; then `error` is what DeviceIoControl
// reports and, on success, the answer is in `r`.
bool csmi_request(const RaidModel& m, const CsmiIdentity& who, IoRequest& r, SrbRequest& q,
                  win::DWORD& error);

} // namespace kvsim
