#pragma once
// NVMe drives behind Intel's RAID drivers: RST's "IntelNvm" pass-through and the NVMe
// side of its "IntelFw " firmware interface, and RSTe's "NvmeRAID" pass-through. Each
// request names its drive (by SCSI address or disk id); the caller finds it.
#include <cstdint>
#include <memory>

#include "sim/drivers/raid_model.h"
#include "sim/drivers/srb_request.h"
#include "sim/drives/nvme_drive.h"
#include "sim/layouts/intel_fw.h"

namespace kvsim {

// "IntelNvm" pass-through to `drive` (null: no NVMe drive at the request's address).
// When `nevox` names the Marvell NevoX controller `drive` is the disk of, the
// controller's firmware answers its vendor commands. Returns what DeviceIoControl
// reports.
win::DWORD intel_nvm_pass_through(const std::shared_ptr<NvmeDrive>& drive, RaidFault fault,
                                  IoRequest& r, SrbRequest& q, const Controller* nevox = nullptr);

// One "IntelFw " request (get information, download, activate) for an NVMe drive, as a
// FIRMWARE_STATUS value. `body` is the firmware structure of `len` bytes.
uint32_t intel_fw_nvme(NvmeDrive& d, const layout::FirmwareRequestBlock& b, uint8_t* body,
                       uint32_t len, bool resets_after_commit);

// "NvmeRAID" pass-through to `drive` (null: no drive with the request's disk id).
win::DWORD rste_nvme_pass_through(const std::shared_ptr<NvmeDrive>& drive, RaidFault fault,
                                  bool resets_after_commit, IoRequest& r, SrbRequest& q);

} // namespace kvsim
