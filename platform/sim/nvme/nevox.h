#pragma once
// The Marvell NevoX NVMe RAID controller (PCI 1B4B:2241): one NVMe disk to Windows,
// whose vendor-specific admin commands list the NVMe drives behind it (E2h) and carry
// any NVMe command to one of them (C2h from the drive, C3h to it or without data).
// The drives are the controller's "raid" devices, each named by its "disk_id" (the
// physical disk id). docs/sim-nvme.md has the layouts.
#include "sim/core.h"
#include "sim/nvme/nvme_drive.h"

namespace kvsim {

// Whether `c` is a NevoX controller and `cmd` one of its vendor commands.
bool nevox_command(const Controller& c, const NvmeCommand& cmd);
// Runs a vendor command of a NevoX controller; the data buffer is the command's.
NvmeCompletion nevox_execute(const Controller& c, const NvmeCommand& cmd);

} // namespace kvsim
