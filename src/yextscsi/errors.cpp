#include <cstring>

#include "common/error.h"
#include "yadl/yadl_cmd.h"
#include "yadl/yadl_sat.h"
#include "yextscsi/yextscsi.h"

namespace {
constexpr const char* kv_source = "yextscsi/errors";

bool is_ata_pass_through(const yadl_scsi_cmd* cmd) {
    return cmd->cdb[0] == SCSI_OP_ATA_PASS_THROUGH_12 || cmd->cdb[0] == SCSI_OP_ATA_PASS_THROUGH_16;
}
} // namespace

int yextscsi_check_error(error_record* err, const yadl_scsi_cmd* cmd) {
    if (cmd->scsi_status == SCSI_STATUS_CHECK_CONDITION) {
        // With CK_COND set, even a successful ATA command ends in CHECK CONDITION, so the SCSI
        // status alone cannot decide.
        if (yadl_scsi_cmd_ck_cond(cmd) && is_ata_pass_through(cmd)) {
            // The translator returns the ATA registers as sense data; only ERR in the
            // returned status means the command failed.
            yadl_ata_cmd ata;
            std::memset(&ata, 0, sizeof(ata));
            yadl_scsi_fill_ata_result_from_sat(cmd, &ata);
            // Status 0x51 with error 0x04 has bit 0 set and is recorded as 0x5104.
            if (ata.status & 0x01)
                return error_set(
                    err, ERROR_CODE_DEVICE, (static_cast<uint32_t>(ata.status) << 8) | ata.error,
                    kv_source, "ata_check_error", __LINE__,
                    "device error detected, status %xh, error %xh", ata.status, ata.error);
            return error_clear(err);
        }
        uint8_t key, asc, ascq;
        uint8_t response = cmd->sense[0] & 0x7F;
        // Fixed-format sense; the mask above drops the VALID bit, so 0xF0 counts as 0x70. Other
        // codes are read in the descriptor layout.
        if (response == 0x70 || response == 0x71) {
            key = cmd->sense[2] & 0x0F;
            asc = cmd->sense[12];
            ascq = cmd->sense[13];
        } else {
            key = cmd->sense[1] & 0x0F;
            asc = cmd->sense[2];
            ascq = cmd->sense[3];
        }
        return ERROR_SET(err, ERROR_CODE_GENERAL, 0,
                         "SCSI Error: Status: %XH Sense Code: %02X/%02X/%02XH\n", cmd->scsi_status,
                         key, asc, ascq);
    }
    if (cmd->scsi_status != SCSI_STATUS_GOOD)
        return ERROR_SET(err, ERROR_CODE_DEVICE, cmd->scsi_status,
                         "device error detected, scsi status %xh", cmd->scsi_status);
    return error_clear(err);
}
