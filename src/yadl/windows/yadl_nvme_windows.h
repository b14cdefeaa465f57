#pragma once
// NVMe commands to drives on the Windows in-box NVMe driver: property queries for
// identify, logs and features, a dedicated request for temperature thresholds, the
// miniport firmware request for download and commit, the SCSI translation for
// security and flush, and the storage protocol command for everything else.
#include "common/error.h"
#include "yadl/yadl_command.h"

// 0 when the request was carried (the NVMe status is the caller's to check), 1 with
// the error record filled otherwise. The record must be open.
int yadl_nvme_windows_execute(error_record* err, yadl_dev* dev, yadl_nvme_cmd* cmd);
// 1 when the disk answers Identify Controller this way, 0 otherwise.
int yadl_nvme_windows_probe(yadl_dev* dev);
