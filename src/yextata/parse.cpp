/*
 * Turns requests into ATA command records, sends them, and picks fields out of the data that
 * devices return. Each execute function builds a record on its stack with the matching fill
 * function and hands it to one shared helper, which sends it and then checks the ATA status. The
 * fill functions go through fill_common, which wipes the record, so command-specific registers
 * have to be set after it. The parsers send nothing: they work on bytes the caller passes in, and
 * those for the IDENTIFY DEVICE data log also require bit 63 of the qword before they believe it.
 */
#include <cstring>

#include "common/log.h"
#include "common/parse.h"
#include "yextata/yextata.h"

namespace {
constexpr const char* kv_source = "yextata/parse";

// Must run before any other field is set, since it zeroes the whole record; extend, feature,
// count, lba and the transfer fields stay 0 unless the caller sets them afterwards. Only the
// buffer pointer is recorded, so the buffer has to outlive the command. The protocol numbers used
// in this file are 3 for no data, 4 for PIO data-in and 5 for PIO data-out.
void fill_common(yadl_ata_cmd* cmd, uint8_t command, uint8_t protocol, uint32_t direction,
                 void* buffer, uint32_t length) {
    std::memset(cmd, 0, sizeof(*cmd));
    cmd->command = command;
    cmd->protocol = protocol;
    cmd->direction = direction;
    cmd->data = buffer;
    cmd->data_len = length;
    cmd->timeout_ms = YEXTATA_TIMEOUT_MS;
}

// The order matters: the status register is meaningful only once the command got through, so a
// transport failure is returned as it is. A command that was delivered can still fail here through
// its ERR bit.
int execute(error_record* err, yadl_dev* dev, yadl_ata_cmd* cmd) {
    int rc = yadl_ata_execute(err, dev, cmd);
    if (rc != 0)
        return rc;
    return yextata_check_error(err, cmd);
}

void fill_smart_log(yadl_ata_cmd* cmd, uint8_t feature, uint8_t protocol, uint32_t direction,
                    uint8_t sector_count, uint8_t log_address, void* buffer, uint32_t length) {
    fill_common(cmd, ATA_CMD_SMART, protocol, direction, buffer, length);
    cmd->feature = feature;
    cmd->count = sector_count;
    // SMART commands need the signature 4Fh and C2h in the middle and high LBA bytes; the low byte
    // selects the log. Log address 06h gives C24F06h.
    cmd->lba = 0xC24F00u | log_address;
    // The count register counts 512-byte log pages: on a SAT route the length must
    // travel as blocks (BYT_BLOK 1), or a translator reads it as a byte count.
    cmd->t_length = 2;
    cmd->xfer_type = 1;
}

// IDENTIFY text fields: the raw bytes go to the debug dump before they are swapped.
int parse_identify_text(error_record* err, const char* function, char* dst, uint32_t dst_size,
                        const uint8_t* src, uint32_t src_len, uint32_t offset, uint32_t width,
                        const char* dump_label, uint32_t dump_len, const char* too_short) {
    // The dump is skipped when the field does not lie fully inside the buffer. It relies on
    // dump_len not exceeding width, which holds for the three callers: 20 of 20, 8 of 8 and 20 of
    // 40.
    if (log_level >= LOG_DEBUG && src_len >= offset + width)
        log_hex_dump(dump_label, src + offset, dump_len);
    // ATA text keeps the first character of each pair in the high byte of a little-endian word, so
    // the raw bytes "BA" stand for "AB". The caller's function name is passed along so that an
    // error names the public parser and not this helper.
    return parse_text_field(err, kv_source, function, dst, dst_size, src, src_len, offset, width,
                            true, too_short);
}

// Needs 24 bytes, the offset 16 plus one qword. Bit 63 marks the qword as valid; when it is clear
// the block limits in it mean nothing, so this is an error and not a limit of 0.
int parse_dm_capabilities(error_record* err, const char* function, uint64_t* qword,
                          const uint8_t* src, uint32_t src_len) {
    if (src_len < ATA_ID_DATA_LOG_DM_CAPABILITIES_OFFSET + 8)
        return error_set(err, ERROR_CODE_GENERAL, 0, kv_source, function, __LINE__,
                         "buffer not large enough");
    *qword = get_le64(src + ATA_ID_DATA_LOG_DM_CAPABILITIES_OFFSET);
    if (!test_bit64(*qword, 63))
        return error_set(err, ERROR_CODE_GENERAL, 0, kv_source, function, __LINE__,
                         "identify device data log dlmc cap invalid");
    return error_clear(err);
}
} // namespace

void yextata_fill_download_microcode(yadl_ata_cmd* cmd, uint8_t subcommand, uint16_t block_count,
                                     uint16_t block_offset, void* buffer, uint32_t length) {
    if (subcommand == ATA_DM_ACTIVATE) {
        // Activation carries no data, whatever buffer the caller handed over.
        fill_common(cmd, ATA_CMD_DOWNLOAD_MICROCODE, 3, DIR_NONE, buffer, length);
        // No transfer length and DIR_NONE together describe a command without data, although data
        // and data_len still hold what the caller passed.
        cmd->t_length = 0;
        cmd->xfer_type = 0;
    } else {
        fill_common(cmd, ATA_CMD_DOWNLOAD_MICROCODE, 5, DIR_TO_DEVICE, buffer, length);
        cmd->t_length = 2;
        cmd->xfer_type = 1;
    }
    cmd->feature = subcommand;
    cmd->count = block_count & 0xFF;
    // The 16-bit block count is split: its low byte goes in count, its high byte in LBA bits 7:0,
    // and the block offset in bits 23:8. A count of 0140h at offset 0200h gives count 40h and lba
    // 020001h.
    cmd->lba = static_cast<uint64_t>(block_count >> 8) | (static_cast<uint64_t>(block_offset) << 8);
}

void yextata_fill_smart_write_log(yadl_ata_cmd* cmd, uint8_t sector_count, uint8_t log_address,
                                  void* buffer, uint32_t length) {
    fill_smart_log(cmd, ATA_SMART_WRITE_LOG, 5, DIR_TO_DEVICE, sector_count, log_address, buffer,
                   length);
}

void yextata_fill_identify(yadl_ata_cmd* cmd, void* buffer, uint32_t length) {
    fill_common(cmd, ATA_CMD_IDENTIFY_DEVICE, 4, DIR_FROM_DEVICE, buffer, length);
    // IDENTIFY DEVICE data is a single 512-byte block, so the count is fixed and length goes only
    // into data_len.
    cmd->count = 1;
    cmd->xfer_type = 1;
    cmd->t_length = 2;
}

void yextata_fill_read_log_ext(yadl_ata_cmd* cmd, uint16_t features, uint8_t log_address,
                               uint16_t page, void* buffer, uint32_t length) {
    fill_common(cmd, ATA_CMD_READ_LOG_EXT, 4, DIR_FROM_DEVICE, buffer, length);
    // Marks the 48-bit form of the command, which this one needs: count is 16 bits wide and the
    // page number reaches above LBA bit 31.
    cmd->extend = 1;
    cmd->xfer_type = 1;
    cmd->t_length = 2;
    cmd->feature = features;
    // Whole 512-byte pages only: 1024 gives 2, and a remainder is dropped.
    cmd->count = static_cast<uint16_t>(length / 512);
    // The page number is split around the LBA: its low byte goes in bits 15:8, its high byte in
    // bits 39:32. Log 30h, page 0103h gives 100000330h.
    cmd->lba = static_cast<uint64_t>(log_address) | (static_cast<uint64_t>(page & 0xFF) << 8) |
               (static_cast<uint64_t>(page >> 8) << 32);
}

void yextata_fill_smart_read_log(yadl_ata_cmd* cmd, uint8_t sector_count, uint8_t log_address,
                                 void* buffer, uint32_t length) {
    fill_smart_log(cmd, ATA_SMART_READ_LOG, 4, DIR_FROM_DEVICE, sector_count, log_address, buffer,
                   length);
}

int yextata_execute_identify(error_record* err, yadl_dev* dev, void* buffer, uint32_t length) {
    // Left uninitialised because the fill function zeroes it. The record ends with this call, so
    // the caller gets the data and the error, but not the returned registers.
    yadl_ata_cmd cmd;
    yextata_fill_identify(&cmd, buffer, length);
    return execute(err, dev, &cmd);
}

int yextata_execute_read_log_ext(error_record* err, yadl_dev* dev, uint16_t features,
                                 uint8_t log_address, uint16_t page, void* buffer,
                                 uint32_t length) {
    yadl_ata_cmd cmd;
    yextata_fill_read_log_ext(&cmd, features, log_address, page, buffer, length);
    return execute(err, dev, &cmd);
}

int yextata_execute_download_microcode(error_record* err, yadl_dev* dev, uint8_t subcommand,
                                       uint16_t block_count, uint16_t block_offset, void* buffer,
                                       uint32_t length) {
    yadl_ata_cmd cmd;
    yextata_fill_download_microcode(&cmd, subcommand, block_count, block_offset, buffer, length);
    return execute(err, dev, &cmd);
}

int yextata_execute_smart_read_log(error_record* err, yadl_dev* dev, uint8_t sector_count,
                                   uint8_t log_address, void* buffer, uint32_t length) {
    yadl_ata_cmd cmd;
    yextata_fill_smart_read_log(&cmd, sector_count, log_address, buffer, length);
    return execute(err, dev, &cmd);
}

int yextata_execute_smart_write_log(error_record* err, yadl_dev* dev, uint8_t sector_count,
                                    uint8_t log_address, void* buffer, uint32_t length) {
    yadl_ata_cmd cmd;
    yextata_fill_smart_write_log(&cmd, sector_count, log_address, buffer, length);
    return execute(err, dev, &cmd);
}

// The serial number fills bytes 20 to 39 (words 10 to 19).
int yextata_identify_parse_serial(error_record* err, char* dst, uint32_t dst_size,
                                  const uint8_t* src, uint32_t src_len) {
    return parse_identify_text(err, __func__, dst, dst_size, src, src_len, 20, 20,
                               "yextata identify serial raw", 20,
                               "buffer not large enough to parse ata identify serial");
}

int yextata_identify_parse_firmware(error_record* err, char* dst, uint32_t dst_size,
                                    const uint8_t* src, uint32_t src_len) {
    return parse_identify_text(err, __func__, dst, dst_size, src, src_len, 46, 8,
                               "yextata identify firmware raw", 8,
                               "buffer not large enough to parse ata identify firmware");
}

int yextata_identify_parse_model(error_record* err, char* dst, uint32_t dst_size,
                                 const uint8_t* src, uint32_t src_len) {
    // The model fills bytes 54 to 93, but the debug dump shows only its first 20 bytes.
    return parse_identify_text(err, __func__, dst, dst_size, src, src_len, 54, 40,
                               "yextata identify model raw", 20,
                               "buffer not large enough to parse ata identify model");
}

int yextata_identify_parse_dlmc_min_blocks(error_record* err, uint16_t* dst, const uint8_t* src,
                                           uint32_t src_len) {
    if (src_len < 470)
        return ERROR_SET(err, ERROR_CODE_GENERAL, 0,
                         "buffer not large enough to parse dlmc min blocks");
    *dst = get_le16(src + 468);
    // The word is handed on unjudged, so 0000h and FFFFh reach the caller like any other value.
    return error_clear(err);
}

int yextata_identify_parse_dlmc_max_blocks(error_record* err, uint16_t* dst, const uint8_t* src,
                                           uint32_t src_len) {
    // Two bytes more than the minimum needs, because this word follows it directly.
    if (src_len < 472)
        return ERROR_SET(err, ERROR_CODE_GENERAL, 0,
                         "buffer not large enough to parse dlmc max blocks");
    *dst = get_le16(src + 470);
    return error_clear(err);
}

int yextata_id_data_log_parse_dm_min_blocks(error_record* err, uint16_t* dst, const uint8_t* src,
                                            uint32_t src_len) {
    uint64_t qword = 0;
    // The helper has already recorded the precise error; dst stays untouched.
    if (parse_dm_capabilities(err, __func__, &qword, src, src_len))
        return 1;
    *dst = static_cast<uint16_t>(qword & 0xFFFF);
    return error_clear(err);
}

// The maximum sits just above the minimum in the same qword: 800000000FFF0001h is valid and gives
// a minimum of 1 and a maximum of 0FFFh.
int yextata_id_data_log_parse_dm_max_blocks(error_record* err, uint16_t* dst, const uint8_t* src,
                                            uint32_t src_len) {
    uint64_t qword = 0;
    if (parse_dm_capabilities(err, __func__, &qword, src, src_len))
        return 1;
    *dst = static_cast<uint16_t>((qword >> 16) & 0xFFFF);
    return error_clear(err);
}

int __check_bit(error_record* err, uint8_t* result, unsigned bit, uint32_t offset,
                const uint8_t* buffer, uint32_t length) {
    if (log_level >= LOG_DETAIL)
        log_printf("checking bit %d from qw at %d\n", static_cast<int>(bit),
                   static_cast<int>(offset));
    if (log_level >= LOG_DEBUG)
        log_hex_dump("buff to check", buffer, length);
    // Added in 64 bits because a 32-bit sum could wrap: offset FFFFFFFCh plus 8 would become 4 and
    // let a short buffer pass.
    if (static_cast<uint64_t>(length) < static_cast<uint64_t>(offset) + 8)
        return ERROR_SET(err, ERROR_CODE_GENERAL, 0, "buffer not large enough");
    uint64_t qword = get_le64(buffer + offset);
    if (log_level >= LOG_DETAIL)
        log_printf("qw: %llxh\n", static_cast<unsigned long long>(qword));
    // An invalid qword is an error, so a caller can tell "not reported" from a bit that is really
    // 0. result is not written in that case.
    if (!test_bit64(qword, 63))
        return ERROR_SET(err, ERROR_CODE_GENERAL, 0, "qword invalid");
    *result = test_bit64(qword, bit) ? 1 : 0;
    if (log_level >= LOG_DETAIL)
        log_printf("bit %d is set: %d\n", static_cast<int>(bit), static_cast<int>(*result));
    return error_clear(err);
}

// This check and the two below differ only in the bit they test. For the qword 8000000600000000h,
// bit 32 reads 0 while bits 33 and 34 read 1.
int yextata_id_data_log_check_dm_offsets_immediate(error_record* err, uint8_t* result,
                                                   const uint8_t* buffer, uint32_t length) {
    return __check_bit(err, result, 32, ATA_ID_DATA_LOG_DM_CAPABILITIES_OFFSET, buffer, length);
}

int yextata_id_data_log_check_dm_immediate(error_record* err, uint8_t* result,
                                           const uint8_t* buffer, uint32_t length) {
    return __check_bit(err, result, 33, ATA_ID_DATA_LOG_DM_CAPABILITIES_OFFSET, buffer, length);
}

int yextata_id_data_log_check_dm_offsets_deferred(error_record* err, uint8_t* result,
                                                  const uint8_t* buffer, uint32_t length) {
    return __check_bit(err, result, 34, ATA_ID_DATA_LOG_DM_CAPABILITIES_OFFSET, buffer, length);
}
