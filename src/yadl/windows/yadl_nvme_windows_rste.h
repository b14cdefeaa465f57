#pragma once
// NVMe commands to the members, pass-through and spare disks of an Intel RSTe
// controller: "NvmeRAID" requests on the controller's SCSI port, addressed by the
// drive's RSTe disk id.
#include "common/error.h"
#include "yadl/windows/win_request.h"
#include "yadl/yadl_command.h"
#include "yadl/yadl_record.h"

// 0 when carried (the NVMe status is the caller's to check), 1 with the error record
// filled otherwise.
int yadl_nvme_windows_rste_execute(error_record* err, yadl_dev* dev, yadl_nvme_cmd* cmd);
// The pass-through request for `cmd` and the drive `disk_id` (152 + data_len bytes);
// empty when it cannot be allocated. `size` is the size it needs.
void xlate_yadl_nvme_cmd_to_rste_cmd(const yadl_nvme_cmd* cmd, uint32_t disk_id, win_request* out,
                                     uint64_t* size);
