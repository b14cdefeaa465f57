#pragma once
// ATA commands to SATA drives on CSMI-capable SAS and RAID ports (STP pass-through).
#include "common/error.h"
#include "yadl/yadl_command.h"
#include "yadl/yadl_record.h"

// 0 when the controller ran the request with return code 0 (the ATA status is the
// caller's to check), 1 with the error record filled otherwise.
int execute_stp_passthru(error_record* err, yadl_dev* dev, yadl_ata_cmd* cmd);
// 1 when the drive answers IDENTIFY DEVICE through CSMI STP pass-through, else 0.
int yadl_ata_windows_probe_csmi(yadl_dev* dev);
