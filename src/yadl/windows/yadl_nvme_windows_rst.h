#pragma once
// NVMe commands to drives behind the Intel RST driver, carried on the RST port handle:
// the "IntelNvm" pass-through for most commands, the "IntelFw " firmware interface for
// image download and commit, and the Windows NVMe transport for the few commands the
// pass-through does not carry.
#include "common/error.h"
#include "yadl/yadl_command.h"
#include "yadl/yadl_record.h"

// 0 when carried (the NVMe status is the caller's to check), 1 with the error record
// filled otherwise. The record must be open, its `rst_handle` too.
int yadl_nvme_windows_rst_execute(error_record* err, yadl_dev* dev, yadl_nvme_cmd* cmd);
// Firmware Image Download and Firmware Commit through the RST firmware interface. A
// commit the driver took but whose firmware runs only after a reset (ReturnCode 32)
// fails with family 6 and YADL_ACTIVATION_PENDING, as every transport reports an
// activation pending a reset.
int execute_firmware_download(error_record* err, yadl_dev* dev, yadl_nvme_cmd* cmd);
int execute_firmware_activate(error_record* err, yadl_dev* dev, yadl_nvme_cmd* cmd);
// 1 when the drive answers Identify Controller through the RST driver, else 0.
int yadl_nvme_windows_rst_probe(yadl_dev* dev);
