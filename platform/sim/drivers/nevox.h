#pragma once
// The Marvell NevoX NVMe RAID controller (PCI 1B4B:2241): one NVMe disk to Windows,
// whose vendor-specific admin commands list the NVMe drives behind it (E2h) and carry
// any NVMe command to one of them (C2h from the drive, C3h to it or without data).
// The drives are the controller's "raid" devices, each named by its "disk_id" (the
// physical disk id). docs/sim-nvme.md has the layouts.
#include "sim/drivers/driver.h"
#include "sim/drives/nvme_drive.h"
#include "sim/layouts/storage_nvme.h"

namespace kvsim {

// Whether `c` is a NevoX controller and `cmd` one of its vendor commands.
bool nevox_command(const Controller& c, const NvmeCommand& cmd);
// The way the request that carried a vendor command moves its data: a storage protocol
// command says it by its lengths; Intel RST's pass-through moves its data area both
// ways.
enum class NevoxTransfer { None, ToDrive, FromDrive, Both };
// Runs a vendor command of a NevoX controller; the data buffer is the command's. A
// command whose fields or transfer disagree with what the controller expects answers
// Invalid Field in Command.
NvmeCompletion nevox_execute(const Controller& c, const NvmeCommand& cmd, NevoxTransfer transfer);
// Whether `c` is a NevoX controller (PCI 1B4B:2241 with its drives described).
bool is_nevox(const Controller& c);

// The transfer of a storage protocol command, by its lengths.
NevoxTransfer nevox_transfer(const layout::StorageProtocolCommand& h);

// IOCTL_STORAGE_PROTOCOL_COMMAND to a NevoX controller's disk through a driver that is
// not the in-box NVMe driver (Intel RST): it passes the controller's vendor commands
// and nothing else (ERROR_INVALID_FUNCTION, as before). What DeviceIoControl reports.
win::DWORD nevox_protocol_command(const Controller& c, IoRequest& r);

} // namespace kvsim
