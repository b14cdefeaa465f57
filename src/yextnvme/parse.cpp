/*
 * Builds NVMe admin commands, runs them and picks single fields out of the Identify Controller
 * data. Each execute function fills a command on its stack through the matching fill function,
 * then sends it through one shared helper that checks both the transport and the completion
 * status. The parsers send nothing: they work on a buffer the caller has already read, so one
 * identify can serve several of them.
 */
#include <cstring>

#include "common/parse.h"
#include "yextnvme/yextnvme.h"

namespace {
constexpr const char* kv_source = "yextnvme/parse";

// Clears the whole command first, so dwords a command does not use go out as zero. The fill
// functions must therefore set cdw10 and cdw11 after this call, or their values would be wiped.
void fill_admin(yadl_nvme_cmd* cmd, uint8_t opcode, uint32_t nsid, uint32_t direction, void* buffer,
                uint32_t length) {
    std::memset(cmd, 0, sizeof(*cmd));
    cmd->cdw0 = opcode;
    cmd->nsid = nsid;
    cmd->direction = direction;
    cmd->data = buffer;
    cmd->data_len = length;
    cmd->timeout_ms = YEXTNVME_TIMEOUT_MS;
    // Queue 0 is the admin queue, where all the opcodes used here belong.
    cmd->queue = 0;
}

// Failure has two layers. A transport error is returned as it is, and the completion is not looked
// at; only after a successful transfer is the drive's status decoded. For example, a cpl_dw3 of
// 0x02220000 gives type 1 and code 11h, so the record's subcode becomes 0x111.
int execute(error_record* err, yadl_dev* dev, yadl_nvme_cmd* cmd) {
    int rc = yadl_nvme_execute(err, dev, cmd);
    if (rc != 0)
        return rc;
    return yextnvme_check_error(err, cmd);
}

// Identify Controller texts are plain ASCII, padded with blanks: no byte swapping.
int parse_text(error_record* err, const char* function, char* dst, uint32_t dst_size,
               const uint8_t* src, uint32_t src_len, uint32_t offset, uint32_t width,
               const char* too_short) {
    return parse_text_field(err, kv_source, function, dst, dst_size, src, src_len, offset, width,
                            false, too_short);
}
} // namespace

void yextnvme_fill_identify(yadl_nvme_cmd* cmd, uint32_t nsid, uint8_t cns, uint16_t controller_id,
                            void* buffer, uint32_t length) {
    fill_admin(cmd, NVME_ADMIN_IDENTIFY, nsid, DIR_FROM_DEVICE, buffer, length);
    // The controller id fills the upper 16 bits and the CNS the low byte: controller 2 with CNS 1
    // gives 0x00020001.
    cmd->cdw10 = (static_cast<uint32_t>(controller_id) << 16) | cns;
}

void yextnvme_fill_get_features(yadl_nvme_cmd* cmd, uint8_t feature_id, uint32_t nsid,
                                uint8_t select, void* buffer, uint32_t length) {
    // Without a buffer the command carries no data, so the length is forced to 0 whatever the
    // caller passed, keeping it in step with the direction.
    fill_admin(cmd, NVME_ADMIN_GET_FEATURES, nsid, buffer ? DIR_FROM_DEVICE : DIR_NONE, buffer,
               buffer ? length : 0);
    // Select sits in bits 10:8 and must stay within 0 to 7: select 3 with feature 0Ch gives 0x30C.
    cmd->cdw10 = (static_cast<uint32_t>(select) << 8) | feature_id;
}

void yextnvme_fill_set_features(yadl_nvme_cmd* cmd, uint8_t save, uint8_t feature_id, uint32_t nsid,
                                uint32_t value, void* buffer, uint32_t length) {
    fill_admin(cmd, NVME_ADMIN_SET_FEATURES, nsid, buffer ? DIR_TO_DEVICE : DIR_NONE, buffer,
               buffer ? length : 0);
    // Only the lowest bit of save counts, and it lands in bit 31. The cast to unsigned comes
    // before the shift because a uint8_t would otherwise be promoted to a signed int.
    cmd->cdw10 = (static_cast<uint32_t>(save & 1) << 31) | feature_id;
    cmd->cdw11 = value;
}

// numd is a zero-based dword count and ofst a dword offset, while length is in bytes, and all
// three must describe the same chunk. An 8192-byte chunk at byte 16384 has numd 2047 and ofst
// 4096.
void yextnvme_fill_firmware_image_download(yadl_nvme_cmd* cmd, uint32_t numd, uint32_t ofst,
                                           void* buffer, uint32_t length) {
    fill_admin(cmd, NVME_ADMIN_FIRMWARE_IMAGE_DOWNLOAD, 0, DIR_TO_DEVICE, buffer, length);
    cmd->cdw10 = numd;
    cmd->cdw11 = ofst;
}

void yextnvme_fill_firmware_commit(yadl_nvme_cmd* cmd, uint8_t boot_partition_id,
                                   uint8_t commit_action, uint8_t slot) {
    fill_admin(cmd, NVME_ADMIN_FIRMWARE_COMMIT, 0, DIR_NONE, nullptr, 0);
    // Boot partition goes to bit 31, commit action to bits 5:3 and slot to bits 2:0, so action 1
    // on slot 2 gives 0x0A. The masks protect neighbouring fields but do not reject a bad value:
    // slot 9 would be sent as slot 1.
    cmd->cdw10 = (static_cast<uint32_t>(boot_partition_id & 1) << 31) |
                 (static_cast<uint32_t>(commit_action & 0x7) << 3) | (slot & 0x7u);
}

int yextnvme_execute_identify(error_record* err, yadl_dev* dev, uint32_t nsid, uint8_t cns,
                              uint16_t controller_id, void* buffer, uint32_t length) {
    yadl_nvme_cmd cmd;
    yextnvme_fill_identify(&cmd, nsid, cns, controller_id, buffer, length);
    return execute(err, dev, &cmd);
}

int yextnvme_execute_identify_controller(error_record* err, yadl_dev* dev, void* buffer,
                                         uint32_t length) {
    return yextnvme_execute_identify(err, dev, 0, NVME_CNS_CONTROLLER, 0, buffer, length);
}

int yextnvme_execute_get_features(error_record* err, yadl_dev* dev, uint8_t feature_id,
                                  uint32_t nsid, uint8_t select, void* buffer, uint32_t length,
                                  uint32_t* result) {
    yadl_nvme_cmd cmd;
    yextnvme_fill_get_features(&cmd, feature_id, nsid, select, buffer, length);
    int rc = execute(err, dev, &cmd);
    // The feature value comes back in completion dword 0. It is copied only on success, so a
    // failed command leaves the caller's result unchanged.
    if (rc == 0 && result)
        *result = cmd.cpl_dw0;
    return rc;
}

int yextnvme_execute_set_features(error_record* err, yadl_dev* dev, uint8_t save,
                                  uint8_t feature_id, uint32_t nsid, uint32_t value, void* buffer,
                                  uint32_t length) {
    yadl_nvme_cmd cmd;
    yextnvme_fill_set_features(&cmd, save, feature_id, nsid, value, buffer, length);
    return execute(err, dev, &cmd);
}

int yextnvme_execute_firmware_image_download(error_record* err, yadl_dev* dev, uint32_t numd,
                                             uint32_t ofst, void* buffer, uint32_t length) {
    yadl_nvme_cmd cmd;
    yextnvme_fill_firmware_image_download(&cmd, numd, ofst, buffer, length);
    return execute(err, dev, &cmd);
}

// A nonzero result need not mean the drive refused the image: some statuses say that it waits for
// a reset, and activation_result in the firmware code tells them apart by the record's subcode.
int yextnvme_execute_firmware_commit(error_record* err, yadl_dev* dev, uint8_t boot_partition_id,
                                     uint8_t commit_action, uint8_t slot) {
    yadl_nvme_cmd cmd;
    yextnvme_fill_firmware_commit(&cmd, boot_partition_id, commit_action, slot);
    return execute(err, dev, &cmd);
}

// The three texts lie back to back: serial in bytes 4 to 23, model in 24 to 63, firmware revision
// in 64 to 71.
int yextnvme_identify_controller_parse_serial(error_record* err, char* dst, uint32_t dst_size,
                                              const uint8_t* src, uint32_t src_len) {
    return parse_text(err, __func__, dst, dst_size, src, src_len, 4, 20,
                      "buffer not large enough to parse nvme controller serial\n");
}

int yextnvme_identify_controller_parse_model(error_record* err, char* dst, uint32_t dst_size,
                                             const uint8_t* src, uint32_t src_len) {
    return parse_text(err, __func__, dst, dst_size, src, src_len, 24, 40,
                      "buffer not large enough to parse nvme controller model\n");
}

int yextnvme_identify_controller_parse_firmware_revision(error_record* err, char* dst,
                                                         uint32_t dst_size, const uint8_t* src,
                                                         uint32_t src_len) {
    return parse_text(err, __func__, dst, dst_size, src, src_len, 64, 8,
                      "buffer not large enough to parse nvme controller firmware\n");
}

// Hands back the raw byte, which counts units of 4096 bytes, so 4 means 16384. The special values
// 0 (nothing reported) and FFh (no restriction) are left for the caller to interpret.
int yextnvme_identify_controller_parse_firmware_update_granularity(error_record* err, uint8_t* dst,
                                                                   const uint8_t* src,
                                                                   uint32_t src_len) {
    if (src_len < 340)
        return ERROR_SET(err, ERROR_CODE_GENERAL, 0,
                         "buffer not large enough to parse nvme controller fwug\n");
    *dst = src[319];
    return error_clear(err);
}

int yextnvme_identify_controller_parse_apst_support(error_record* err, uint8_t* dst,
                                                    const uint8_t* src, uint32_t src_len) {
    // Parsing into a local leaves dst unchanged when the buffer is too short. Bit 0 alone carries
    // the support flag.
    uint8_t apsta = 0;
    if (parseb(err, kv_source, &apsta, 265, "autonomous power state transition attributes", src,
               src_len))
        return 1;
    *dst = apsta & 0x1;
    return error_clear(err);
}

int yextnvme_identify_controller_parse_slot1_read_only(error_record* err, uint8_t* dst,
                                                       const uint8_t* src, uint32_t src_len) {
    uint8_t frmw = 0;
    if (parseb(err, kv_source, &frmw, 260, "firmware updates", src, src_len))
        return 1;
    *dst = frmw & 0x1;
    return error_clear(err);
}

// Shares byte 260 with the slot 1 read-only flag: bit 0 is the flag and bits 3:1 the count. A
// value of 0x07 means three slots with slot 1 read-only, so the safe slot choice falls on slot 2;
// 0x03 means one read-only slot and leaves none to write.
int yextnvme_identify_controller_parse_slot_count(error_record* err, uint8_t* dst,
                                                  const uint8_t* src, uint32_t src_len) {
    uint8_t frmw = 0;
    if (parseb(err, kv_source, &frmw, 260, "firmware updates", src, src_len))
        return 1;
    *dst = (frmw >> 1) & 0x7;
    return error_clear(err);
}
