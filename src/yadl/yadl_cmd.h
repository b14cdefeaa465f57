#pragma once
// The dispatchers that route the command records by the device's access interface (the
// probe that chooses it is with the record's other operations, in yadl/yadl_dev.h).
#include "common/error.h"
#include "yadl/yadl_command.h"
#include "yadl/yadl_dev.h"

int yadl_ata_execute(error_record* err, yadl_dev* dev, yadl_ata_cmd* cmd);
int yadl_nvme_execute(error_record* err, yadl_dev* dev, yadl_nvme_cmd* cmd);
int yadl_scsi_execute(error_record* err, yadl_dev* dev, yadl_scsi_cmd* cmd);
