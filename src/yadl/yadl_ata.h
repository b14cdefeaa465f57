#pragma once
// ATA commands carried inside ATA PASS-THROUGH (16) to SATA drives that are reached as
// SCSI devices: building the SCSI command, and (from yadl/yadl_scsi.h) reading the
// ATA registers back out of its sense data.
#include "yadl/yadl_cmd.h"
#include "yadl/yadl_scsi.h"

// Zero-fills `scsi` and builds the 16-byte pass-through CDB from `ata`. The SCSI command
// uses the ATA command's data buffer, direction and time-out and asks for 32 sense
// bytes. Cannot fail.
void yadl_ata_cmd_to_sat(yadl_scsi_cmd* scsi, const yadl_ata_cmd* ata);

// Sends the ATA command as ATA PASS-THROUGH (16) through the Windows SCSI transport and
// reads the registers back from the sense data: 0 when the command reached the drive.
int yadl_ata_execute_sat(error_record* err, yadl_dev* dev, yadl_ata_cmd* cmd);
