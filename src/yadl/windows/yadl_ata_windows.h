#pragma once
// ATA commands to SATA drives through IOCTL_ATA_PASS_THROUGH, with the firmware
// commands sent through the Intel RST firmware interface or the Windows storage
// firmware requests where the driver wants them, and security and sanitize through
// their SCSI translation.
#include "common/error.h"
#include "yadl/yadl_command.h"

// 0 when the command was carried (the caller checks status), 1 with the error
// record filled otherwise. The firmware routes leave status and error as they were.
int yadl_ata_windows_execute(error_record* err, yadl_dev* dev, yadl_ata_cmd* cmd);
// 1 when the drive answers IDENTIFY DEVICE through the ATA pass-through, else 0.
int yadl_ata_windows_probe(yadl_dev* dev);

// The firmware request selection, in the order the execute applies it.
bool should_send_via_intel_rst_firmware_download(const yadl_dev* dev, const yadl_ata_cmd* cmd);
bool should_send_via_intel_rst_firmware_activate(const yadl_dev* dev, const yadl_ata_cmd* cmd);
bool should_send_via_storage_hw_firmware_download(const yadl_dev* dev, const yadl_ata_cmd* cmd);
bool should_send_via_storage_hw_firmware_activate(const yadl_dev* dev, const yadl_ata_cmd* cmd);
