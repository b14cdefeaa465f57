#pragma once
// The Marvell NevoX NVMe RAID controller (PCI 1B4B:2241): one NVMe disk to Windows,
// whose vendor-specific admin commands list the NVMe drives behind it (E2h) and carry
// any NVMe command to one of them (C2h from the drive, C3h to it or without data).
// The drives are the controller's "raid" devices, each named by its "disk_id" (the
// physical disk id). docs/sim-nvme.md has the layouts.
#include "sim/drivers/driver.h"
#include "sim/drives/nvme_drive.h"

namespace kvsim {

// Whether `c` is a NevoX controller and `cmd` one of its vendor commands.
bool nevox_command(const Controller& c, const NvmeCommand& cmd);
// Runs a vendor command of a NevoX controller; the data buffer is the command's.
NvmeCompletion nevox_execute(const Controller& c, const NvmeCommand& cmd);
// Whether `c` is a NevoX controller (PCI 1B4B:2241 with its drives described).
bool is_nevox(const Controller& c);

// IOCTL_STORAGE_PROTOCOL_COMMAND to a NevoX controller's disk through a driver that is
// not the in-box NVMe driver (Intel RST): it passes the controller's vendor commands
// and nothing else (ERROR_INVALID_FUNCTION, as before). What DeviceIoControl reports.
win::DWORD nevox_protocol_command(const Controller& c, IoRequest& r);

} // namespace kvsim
