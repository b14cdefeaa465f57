#pragma once
// Reading ATA return registers out of the result of an ATA PASS-THROUGH SCSI command.
// The SCSI dispatcher itself is declared with the command records (yadl/yadl_cmd.h).
#include "yadl/yadl_cmd.h"

// Writes status, error, count, lba and device of `ata` from the SCSI status and sense
// data of the executed `scsi` command; leaves them untouched when the command completed
// cleanly. Never fails: a SCSI failure without ATA return information reads as status
// FFh with error holding the SCSI status.
void yadl_scsi_fill_ata_result_from_sat(const yadl_scsi_cmd* scsi, yadl_ata_cmd* ata);

// True when the command asks for the ATA registers even on success (CK_COND, bit 5 of
// CDB byte 2). Together with opcode A1h or 85h it tells that a CHECK CONDITION carries
// ATA registers.
bool yadl_scsi_cmd_ck_cond(const yadl_scsi_cmd* scsi);
