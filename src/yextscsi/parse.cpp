#include <cstring>

#include "common/parse.h"
#include "yextscsi/yextscsi.h"

namespace {
constexpr const char* kv_source = "yextscsi/parse";

void fill(yadl_scsi_cmd* cmd, uint8_t cdb_len, uint32_t direction, void* buffer, uint32_t length,
          uint32_t sense_len) {
    // Has to come before every other write to the record. It also zeroes the CDB bytes that the
    // builders leave alone, among them the control byte at the end.
    std::memset(cmd, 0, sizeof(*cmd));
    cmd->cdb_len = cdb_len;
    cmd->direction = direction;
    cmd->data = buffer;
    cmd->data_len = length;
    cmd->sense_len = sense_len;
    cmd->timeout_ms = YEXTSCSI_TIMEOUT_MS;
}

// Big-endian fields, most significant byte first; wider values are cut to the field.
void put_be16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
// 0x012345 is stored as 01 23 45, while 0x01000000 is stored as 0. Offsets and lengths in the
// 10-byte commands must therefore stay below 16 MiB.
void put_be24(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
}

int execute(error_record* err, yadl_dev* dev, yadl_scsi_cmd* cmd) {
    int rc = yadl_scsi_execute(err, dev, cmd);
    // The status and sense bytes are looked at only when the send itself succeeded; otherwise the
    // sender's return code goes back unchanged.
    if (rc != 0)
        return rc;
    return yextscsi_check_error(err, cmd);
}

// The caller passes its own __func__, because here that name would be this helper's and not the
// parser's.
int parse_text(error_record* err, const char* function, char* dst, uint32_t dst_size,
               const uint8_t* src, uint32_t src_len, uint32_t offset, uint32_t width,
               const char* too_short) {
    return parse_text_field(err, kv_source, function, dst, dst_size, src, src_len, offset, width,
                            false, too_short);
}

} // namespace

void yextscsi_fill_inquiry(yadl_scsi_cmd* cmd, uint8_t evpd, uint8_t page_code, void* buffer,
                           uint16_t allocation_length) {
    fill(cmd, 6, DIR_FROM_DEVICE, buffer, allocation_length, YEXTSCSI_SENSE_LEN);
    cmd->cdb[0] = SCSI_OP_INQUIRY;
    cmd->cdb[1] = evpd ? 1 : 0;
    // A standard INQUIRY must carry page code 0, as devices may reject anything else, so the
    // caller's page code counts only together with evpd.
    cmd->cdb[2] = evpd ? page_code : 0;
    put_be16(cmd->cdb + 3, allocation_length);
}

void yextscsi_fill_read_buffer(yadl_scsi_cmd* cmd, uint8_t mode_specific, uint8_t mode,
                               uint8_t buffer_id, uint32_t buffer_offset, void* buffer,
                               uint32_t allocation_length) {
    fill(cmd, 10, DIR_FROM_DEVICE, buffer, allocation_length, 0);
    cmd->cdb[0] = SCSI_OP_READ_BUFFER;
    // Mode-specific value 1 with mode 0x1C gives 0x20 | 0x1C = 0x3C. The masks keep an oversized
    // value from spilling into the neighbouring field.
    cmd->cdb[1] = static_cast<uint8_t>(((mode_specific & 0x7) << 5) | (mode & 0x1F));
    cmd->cdb[2] = buffer_id;
    put_be24(cmd->cdb + 3, buffer_offset);
    put_be24(cmd->cdb + 6, allocation_length);
}

void yextscsi_fill_receive_diagnostic_results(yadl_scsi_cmd* cmd, uint8_t pcv, uint8_t page_code,
                                              void* buffer, uint16_t allocation_length) {
    fill(cmd, 6, DIR_FROM_DEVICE, buffer, allocation_length, YEXTSCSI_SENSE_LEN);
    cmd->cdb[0] = SCSI_OP_RECEIVE_DIAGNOSTIC_RESULTS;
    cmd->cdb[1] = pcv ? 1 : 0;
    // Without pcv the page code is dropped, and the device chooses its reply by the latest SEND
    // DIAGNOSTIC.
    cmd->cdb[2] = pcv ? page_code : 0;
    put_be16(cmd->cdb + 3, allocation_length);
}

void yextscsi_fill_send_diagnostic(yadl_scsi_cmd* cmd, uint8_t self_test_code, uint8_t pf,
                                   uint8_t selftest, uint8_t devoffl, uint8_t unitoffl,
                                   void* buffer, uint16_t parameter_list_length) {
    fill(cmd, 6, DIR_TO_DEVICE, buffer, parameter_list_length, YEXTSCSI_SENSE_LEN);
    cmd->cdb[0] = SCSI_OP_SEND_DIAGNOSTIC;
    // Self-test code 2 with pf 1 gives 0x40 | 0x10 = 0x50. The flags are masked rather than tested
    // for non-zero, so pass 0 or 1: a 2 would count as 0, unlike evpd and pcv above.
    cmd->cdb[1] =
        static_cast<uint8_t>(((self_test_code & 0x7) << 5) | ((pf & 1) << 4) |
                             ((selftest & 1) << 2) | ((devoffl & 1) << 1) | (unitoffl & 1));
    put_be16(cmd->cdb + 3, parameter_list_length);
}

void yextscsi_fill_write_buffer(yadl_scsi_cmd* cmd, uint8_t mode, uint32_t parameter_list_length,
                                uint32_t buffer_offset, void* buffer, uint32_t length) {
    // Direction stays "to device" also for the data-less activation. The microcode
    // modes (download, download and save, with offsets, deferred, activate) carry the
    // firmware: they get sense room, so a drive's refusal is logged with its own key and
    // codes. The vendor channel's buffer mode asks for none.
    const uint8_t m = mode & 0x1F;
    const bool microcode = (m >= 0x04 && m <= 0x07) || (m >= 0x0D && m <= 0x0F);
    fill(cmd, 10, DIR_TO_DEVICE, buffer, length, microcode ? YEXTSCSI_SENSE_LEN : 0);
    cmd->cdb[0] = SCSI_OP_WRITE_BUFFER;
    cmd->cdb[1] = mode & 0x1F;
    cmd->cdb[2] = 0;
    put_be24(cmd->cdb + 3, buffer_offset);
    put_be24(cmd->cdb + 6, parameter_list_length);
}

int yextscsi_execute_inquiry(error_record* err, yadl_dev* dev, uint8_t evpd, uint8_t page_code,
                             void* buffer, uint16_t allocation_length) {
    yadl_scsi_cmd cmd;
    yextscsi_fill_inquiry(&cmd, evpd, page_code, buffer, allocation_length);
    return execute(err, dev, &cmd);
}

int yextscsi_execute_read_buffer(error_record* err, yadl_dev* dev, uint8_t mode_specific,
                                 uint8_t mode, uint8_t buffer_id, uint32_t buffer_offset,
                                 void* buffer, uint32_t allocation_length) {
    yadl_scsi_cmd cmd;
    yextscsi_fill_read_buffer(&cmd, mode_specific, mode, buffer_id, buffer_offset, buffer,
                              allocation_length);
    return execute(err, dev, &cmd);
}

int yextscsi_execute_receive_diagnostic_results(error_record* err, yadl_dev* dev, uint8_t pcv,
                                                uint8_t page_code, void* buffer,
                                                uint16_t allocation_length) {
    yadl_scsi_cmd cmd;
    yextscsi_fill_receive_diagnostic_results(&cmd, pcv, page_code, buffer, allocation_length);
    return execute(err, dev, &cmd);
}

int yextscsi_execute_send_diagnostic(error_record* err, yadl_dev* dev, uint8_t self_test_code,
                                     uint8_t pf, uint8_t selftest, uint8_t devoffl,
                                     uint8_t unitoffl, void* buffer,
                                     uint16_t parameter_list_length) {
    yadl_scsi_cmd cmd;
    yextscsi_fill_send_diagnostic(&cmd, self_test_code, pf, selftest, devoffl, unitoffl, buffer,
                                  parameter_list_length);
    return execute(err, dev, &cmd);
}

int yextscsi_execute_write_buffer(error_record* err, yadl_dev* dev, uint8_t mode,
                                  uint32_t parameter_list_length, uint32_t buffer_offset,
                                  void* buffer, uint32_t length) {
    yadl_scsi_cmd cmd;
    yextscsi_fill_write_buffer(&cmd, mode, parameter_list_length, buffer_offset, buffer, length);
    return execute(err, dev, &cmd);
}

// Expects the standard INQUIRY reply, requested with evpd 0, where this field fills bytes 16 to 31
// and the revision follows at 32. VPD pages are laid out differently.
int yextscsi_inquiry_parse_product_identification(error_record* err, char* dst, uint32_t dst_size,
                                                  const uint8_t* src, uint32_t src_len) {
    return parse_text(err, __func__, dst, dst_size, src, src_len, 16, 16,
                      "buffer not large enough to parse scsi inquiry product identification");
}

int yextscsi_inquiry_parse_product_revision(error_record* err, char* dst, uint32_t dst_size,
                                            const uint8_t* src, uint32_t src_len) {
    return parse_text(err, __func__, dst, dst_size, src, src_len, 32, 4,
                      "buffer not large enough to parse scsi inquiry product revision");
}

int yextscsi_inquiry_vpd80_parse_serial(error_record* err, char* dst, uint32_t dst_size,
                                        const uint8_t* src, uint32_t src_len) {
    // Cleared before the length check, so a reply that is too short leaves an empty string and not
    // an old serial.
    if (dst_size > 0)
        std::memset(dst, 0, dst_size);
    // Four header bytes and at least one of serial. This also keeps src_len - 4 below from
    // wrapping.
    if (src_len < 5)
        return ERROR_SET(err, ERROR_CODE_GENERAL, 0,
                         "buffer not large enough to parse scsi inquiry vpd 80 serial");
    // With no room in dst there is nothing to copy, and the dst[0] test further down would read
    // outside it.
    if (dst_size == 0)
        return error_clear(err);
    // A page that claims more than the buffer holds is read only as far as it goes.
    uint32_t page_len = (static_cast<uint32_t>(src[2]) << 8) | src[3];
    // A page length of 20 in a 16-byte buffer copies from 12 bytes, the part behind the header.
    copy_text_trimmed(dst, dst_size, src + 4, min_u32(page_len, src_len - 4));
    // Some devices report a zero page length but fill the field anyway.
    if (dst[0] == '\0' && src_len >= 21)
        copy_text_trimmed(dst, dst_size, src + 4, 16);
    // A serial that is still empty here counts as success, so callers must check for an empty
    // string themselves.
    return error_clear(err);
}
