#pragma once
// One factory per drive kind, for the "drive" objects of a machine file. The machine
// reaches them through the kind table in sim/drivers/drivers.cpp.
#include "sim/drives/drive.h"

namespace kvsim {

// Each throws MachineError naming the field that is wrong.
DrivePtr make_nvme_drive(const json& j);
DrivePtr make_ata_drive(const json& j);
DrivePtr make_scsi_drive(const json& j);

} // namespace kvsim
