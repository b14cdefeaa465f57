// ATA command dispatch, and the ATA PASS-THROUGH (16) form of an ATA command for
// drives that are reached as SCSI devices.
#include "yadl/yadl_ata.h"

#include <cstring>

#include "yadl/thirdparty/yadl_adaptec.h"
#include "yadl/thirdparty/yadl_megaraid.h"
#include "yadl/windows/yadl_ata_windows.h"
#include "yadl/windows/yadl_ata_windows_csmi.h"
#include "yadl/windows/yadl_scsi_windows.h"

namespace {
constexpr const char* kv_source = "yadl/yadl_ata";

constexpr uint8_t SAT_ATA_PASS_THROUGH_16 = 0x85;
constexpr uint32_t SAT_SENSE_LEN = 32;

// Index 0 is the least significant byte: for 0x010203040506, index 0 gives 0x06 and index 5 gives
// 0x01.
uint8_t byte_of(uint64_t v, unsigned index) {
    return static_cast<uint8_t>(v >> (8 * index));
}

int not_supported(error_record* err, const yadl_dev* dev) {
    return error_set(err, ERROR_CODE_NOT_SUPPORTED, dev->iface, kv_source, "yadl_ata_execute",
                     __LINE__, "interface is not supported by ata execute");
}

} // namespace

// The request is built afresh on the stack. If the transport fails, its error stays in err and the
// registers in cmd are not filled in; they are read back only after a successful send.
int yadl_ata_execute_sat(error_record* err, yadl_dev* dev, yadl_ata_cmd* cmd) {
    yadl_scsi_cmd scsi;
    yadl_ata_cmd_to_sat(&scsi, cmd);
    if (yadl_scsi_windows_execute(err, dev, &scsi) != 0)
        return 1;
    yadl_scsi_fill_ata_result_from_sat(&scsi, cmd);
    return error_clear(err);
}

void yadl_ata_cmd_to_sat(yadl_scsi_cmd* scsi, const yadl_ata_cmd* ata) {
    std::memset(scsi, 0, sizeof *scsi);
    uint8_t* cdb = scsi->cdb;
    cdb[0] = SAT_ATA_PASS_THROUGH_16;
    // EXTEND sits in bit 0 and PROTOCOL in bits 1 to 4, so a 48-bit PIO-in command (protocol 4)
    // gives 0x09.
    cdb[1] = static_cast<uint8_t>((ata->extend & 0x1) | ((ata->protocol & 0xF) << 1));
    uint8_t b2 = ata->t_length & 0x3;
    if (ata->xfer_type == 1 || ata->xfer_type == 2)
        b2 |= 0x04; // BYT_BLOK: the length counts blocks
    if (ata->direction == DIR_FROM_DEVICE)
        b2 |= 0x08; // T_DIR
    // CK_COND asks for the ATA registers in the sense data even on success; without it a good
    // command may return none to read back.
    if (ata->check_condition & 0x1)
        b2 |= 0x20; // CK_COND
    cdb[2] = b2;
    cdb[3] = static_cast<uint8_t>(ata->feature >> 8);
    cdb[4] = static_cast<uint8_t>(ata->feature);
    cdb[5] = static_cast<uint8_t>(ata->count >> 8);
    cdb[6] = static_cast<uint8_t>(ata->count);
    // SAT interleaves the 48-bit LBA: each register's previous (high) byte ahead of
    // its current (low) byte.
    cdb[7] = byte_of(ata->lba, 3);
    // With LBA 0x010203040506, bytes 7 to 12 of the CDB come out as 03 06 02 05 01 04.
    cdb[8] = byte_of(ata->lba, 0);
    cdb[9] = byte_of(ata->lba, 4);
    cdb[10] = byte_of(ata->lba, 1);
    cdb[11] = byte_of(ata->lba, 5);
    cdb[12] = byte_of(ata->lba, 2);
    cdb[13] = ata->device;
    cdb[14] = ata->command;
    cdb[15] = 0;
    scsi->cdb_len = 16;
    scsi->data = ata->data;
    scsi->data_len = ata->data_len;
    scsi->direction = ata->direction;
    scsi->timeout_ms = ata->timeout_ms;
    scsi->sense_len = SAT_SENSE_LEN;
}

// Routing relies on the interface already chosen by yadl_dev_probe; a record still at IFACE_NONE
// ends in the not-supported error. WINDOWS_ATA covers two transports, so the connection type picks
// between them.
int yadl_ata_execute(error_record* err, yadl_dev* dev, yadl_ata_cmd* cmd) {
    switch (dev->iface) {
    case WINDOWS_SCSI_SAT_ATA:
        return yadl_ata_execute_sat(err, dev, cmd);
    case WINDOWS_ATA:
        if (dev->conn.type == CONN_CSMI)
            return execute_stp_passthru(err, dev, cmd);
        return yadl_ata_windows_execute(err, dev, cmd);
    case ADAPTEC_ATA:
        return yadl_adaptec_ata_execute(err, dev, cmd);
    case MEGARAID_ATA:
        return yadl_megaraid_ata_execute(err, dev, cmd);
    default:
        return not_supported(err, dev);
    }
}
