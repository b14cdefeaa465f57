#pragma once
// NVMe drives behind a Marvell NevoX NVMe RAID controller, which Windows shows as one
// NVMe disk: its vendor-specific admin commands list the physical drives and carry a
// command to one of them, through the transport of the controller's driver.
#include <cstdint>

#include "common/error.h"
#include "yadl/yadl_command.h"
#include "yadl/yadl_record.h"

// Rewrites `cmd` in place into the tunnel command for the record's physical drive
// (`marvell_pd`) and hands it to the controller driver's transport; its result.
int yadl_nvme_marvell_nevox_execute(error_record* err, yadl_dev* dev, yadl_nvme_cmd* cmd);
// Appends one closed record per physical drive behind the controller whose record is
// item `controller` of the enumeration. Failures are logged only.
void yadl_marvell_nevox_enumerate(yadl_dev_enumeration* list, uint32_t controller);
