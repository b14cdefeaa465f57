// ATA commands carried inside ATA PASS-THROUGH (16) to SATA drives that are reached as
// SCSI devices: building the SCSI command from the ATA one, and reading the ATA
// registers back out of its sense data. Bytes only; the transports send them.
#include "yadl/yadl_sat.h"

#include <cstring>

#include "common/log.h"

namespace {

constexpr uint8_t SAT_ATA_PASS_THROUGH_16 = 0x85;

// The whole sense area of the SCSI record: the pass-through asks for it all, and the
// registers are read from inside it only.
constexpr uint32_t SENSE_BYTES = sizeof(yadl_scsi_cmd::sense);
constexpr uint32_t SENSE_MIN_PARSE = 8;
constexpr uint8_t RESPONSE_FIXED = 0x70;
constexpr uint8_t RESPONSE_DESCRIPTOR = 0x72;
constexpr uint32_t DESC_FIRST = 8;
constexpr uint8_t DESC_ATA_STATUS_RETURN = 0x09;
constexpr uint8_t DESC_ATA_STATUS_RETURN_LEN = 0x0C;
// The registers are read from d[0] to d[13] of the ATA Status Return descriptor.
constexpr uint32_t DESC_ATA_FIELDS = 14;

uint8_t byte_of(uint64_t v, unsigned index) {
    return static_cast<uint8_t>(v >> (8 * index));
}

struct sense_fields {
    uint8_t key = 0;
    uint8_t asc = 0;
    uint8_t ascq = 0;
};

sense_fields sense_fields_of(const uint8_t* s) {
    sense_fields f;
    switch (s[0] & 0x7E) {
    case RESPONSE_FIXED:
        f.key = s[2] & 0x0F;
        f.asc = s[12];
        f.ascq = s[13];
        break;
    case RESPONSE_DESCRIPTOR:
        f.key = s[1] & 0x0F;
        f.asc = s[2];
        f.ascq = s[3];
        break;
    default:
        break;
    }
    return f;
}

// A descriptor is used only when every byte of it, and every field read from it, lies
// inside the sense bytes: a translator's length byte must not take the read past them.
bool ata_descriptor_fits(const uint8_t* s, uint32_t off) {
    if (off + 2 > SENSE_BYTES)
        return false;
    const uint32_t total = 2u + s[off + 1];
    return off + total <= SENSE_BYTES && off + DESC_ATA_FIELDS <= SENSE_BYTES;
}

// Offset of the ATA Status Return descriptor, or 0 when there is none.
uint32_t find_ata_descriptor(const uint8_t* s) {
    if (s[DESC_FIRST] == DESC_ATA_STATUS_RETURN && s[DESC_FIRST + 1] == DESC_ATA_STATUS_RETURN_LEN)
        return DESC_FIRST;
    const uint32_t end = DESC_FIRST + s[7];
    for (uint32_t off = DESC_FIRST; off < end && off + 2 <= SENSE_BYTES;) {
        const uint8_t code = s[off];
        const uint32_t total = 2u + s[off + 1];
        if (log_level >= LOG_DEBUG)
            log_printf("desc code 0x%02x, desc len 0x%02x\n", code, total);
        if (code == DESC_ATA_STATUS_RETURN)
            return ata_descriptor_fits(s, off) ? off : 0;
        off += total;
    }
    return 0;
}

void log_ata_result(const yadl_ata_cmd* ata) {
    if (log_level < LOG_DEBUG)
        return;
    log_printf("yadl_ata_cmd return data:\n");
    log_printf("status: 0x%02x\n", ata->status);
    log_printf("error: %02x\n", ata->error);
    log_printf("count: 0x%04x\n", ata->count);
    log_printf("lba: 0x%llx\n", static_cast<unsigned long long>(ata->lba));
}

} // namespace

void yadl_ata_cmd_to_sat(yadl_scsi_cmd* scsi, const yadl_ata_cmd* ata) {
    std::memset(scsi, 0, sizeof *scsi);
    uint8_t* cdb = scsi->cdb;
    cdb[0] = SAT_ATA_PASS_THROUGH_16;
    cdb[1] = static_cast<uint8_t>((ata->extend & 0x1) | ((ata->protocol & 0xF) << 1));
    uint8_t b2 = ata->t_length & 0x3;
    if (ata->xfer_type == 1 || ata->xfer_type == 2)
        b2 |= 0x04; // BYT_BLOK: the length counts blocks
    if (ata->direction == DIR_FROM_DEVICE)
        b2 |= 0x08; // T_DIR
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
    scsi->sense_len = SENSE_BYTES;
}

void yadl_scsi_fill_ata_result_from_sat(const yadl_scsi_cmd* scsi, yadl_ata_cmd* ata) {
    const uint8_t* s = scsi->sense;
    if (log_level >= LOG_DEBUG) {
        log_printf("scsi status %02x\n", scsi->scsi_status);
        log_hex_dump("scsi sense buffer", s, SENSE_BYTES);
    }
    if (scsi->sense_len < SENSE_MIN_PARSE) {
        if (scsi->scsi_status != 0) {
            ata->status = 0xFF;
            ata->error = scsi->scsi_status;
        }
        if (log_level >= LOG_DEBUG)
            log_printf("sat - not enough sense to parse\n");
        return;
    }

    const sense_fields f = sense_fields_of(s);
    if (log_level >= LOG_DEBUG) {
        log_printf("sense_key %x\n", f.key);
        log_printf("asc %02x\n", f.asc);
        log_printf("ascq %02x\n", f.ascq);
    }
    if (scsi->scsi_status == 0 && f.key == 0) {
        if (log_level >= LOG_DEBUG)
            log_printf("sat - scsi status good\n");
        return;
    }

    // Whatever follows, a caller testing bit 0 of status sees the failure.
    ata->status = 0xFF;
    ata->error = scsi->scsi_status;
    ata->count = f.key;
    ata->lba = uint64_t{f.asc} * 256 + f.ascq;

    const bool registers_available = (f.key == 0x1 && f.asc == 0x00 && f.ascq == 0x1D) ||
                                     (f.key == 0x5 && f.asc == 0x21 && f.ascq == 0x04);
    if (registers_available) {
        const uint8_t response = s[0] & 0x7E;
        if (response == RESPONSE_FIXED) {
            if (s[0] & 0x80) {
                ata->count = s[3];
                ata->device = s[4];
                ata->status = s[5];
                ata->error = s[6];
                ata->lba = uint64_t{s[9]} * 65536 + uint64_t{s[10]} * 256 + s[11];
            } else {
                // The older layout some translators use.
                ata->count = s[11];
                ata->device = s[10];
                ata->status = s[9];
                ata->error = s[8];
                ata->lba = (uint64_t{s[14]} << 24) + uint64_t{s[13]} * 65536 + s[12];
            }
        } else if (response == RESPONSE_DESCRIPTOR) {
            const uint32_t off = find_ata_descriptor(s);
            if (off != 0) {
                const uint8_t* d = s + off;
                ata->error = d[3];
                ata->count = static_cast<uint16_t>(d[4] * 256 + d[5]);
                ata->lba = (uint64_t{d[10]} << 40) + (uint64_t{d[8]} << 32) +
                           (uint64_t{d[6]} << 24) + (uint64_t{d[11]} << 16) +
                           (uint64_t{d[9]} << 8) + d[7];
                ata->device = d[12];
                ata->status = d[13];
            }
        }
    }
    log_ata_result(ata);
}

bool yadl_scsi_cmd_ck_cond(const yadl_scsi_cmd* scsi) {
    return (scsi->cdb[2] & 0x20) != 0;
}
