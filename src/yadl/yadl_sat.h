#pragma once
// ATA commands carried inside ATA PASS-THROUGH (16) to SATA drives that are reached as
// SCSI devices: building the SCSI command, and reading the ATA registers back out of its
// sense data. The transports that reach such drives send what this builds.
#include "yadl/yadl_command.h"

// Zero-fills `scsi` and builds the 16-byte pass-through CDB from `ata`. The SCSI command
// uses the ATA command's data buffer, direction and time-out and asks for 32 sense
// bytes. Cannot fail.
void yadl_ata_cmd_to_sat(yadl_scsi_cmd* scsi, const yadl_ata_cmd* ata);

// Writes status, error, count, lba and device of `ata` from the SCSI status and sense
// data of the executed `scsi` command; leaves them untouched when the command completed
// cleanly. Never fails: a SCSI failure without ATA return information reads as status
// FFh with error holding the SCSI status.
void yadl_scsi_fill_ata_result_from_sat(const yadl_scsi_cmd* scsi, yadl_ata_cmd* ata);

// True when the command asks for the ATA registers even on success (CK_COND, bit 5 of
// CDB byte 2). Together with opcode A1h or 85h it tells that a CHECK CONDITION carries
// ATA registers.
bool yadl_scsi_cmd_ck_cond(const yadl_scsi_cmd* scsi);
