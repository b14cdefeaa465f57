#pragma once
// NVMe commands to drives on the maker's own NVMe miniport: every command, firmware
// ones included, goes as one "NvmeMini" miniport request on the record's handle
// (discovery has switched it to the controller's storage port).
#include "common/error.h"
#include "yadl/yadl_command.h"
#include "yadl/yadl_record.h"

// 0 when the driver ran the request with ReturnCode 0 (the NVMe status is the caller's
// to check; only `cpl_dw0` comes back), 1 with the error record filled otherwise.
int yadl_nvme_windows_kv_execute(error_record* err, yadl_dev* dev, yadl_nvme_cmd* cmd);
// 1 when the drive answers Identify Controller through the miniport, else 0.
int yadl_nvme_windows_kv_probe(yadl_dev* dev);
