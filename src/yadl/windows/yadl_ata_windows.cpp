#include "yadl/windows/yadl_ata_windows.h"

#include <cinttypes>
#include <cstring>

#include "common/log.h"
#include "win/win.h"
#include "yadl/windows/intel_fw_common.h"
#include "yadl/windows/intel_fw_layout.h"
#include "yadl/windows/win_fw_common.h"
#include "yadl/windows/win_hw_fw_layout.h"
#include "yadl/windows/win_request.h"
#include "yadl/windows/yadl_scsi_windows.h"
#include "yadl/yadl_command.h"
#include "yadl/yadl_environment.h"

namespace {
constexpr const char* kv_source = "yadl/windows/yadl_ata_windows";

constexpr uint8_t ATA_DOWNLOAD_MICROCODE = 0x92;
constexpr uint8_t ATA_DOWNLOAD_MICROCODE_DMA = 0x93;
constexpr uint8_t ATA_SANITIZE = 0xB4;
constexpr uint8_t ATA_SECURITY_FIRST = 0xF1;
constexpr uint8_t ATA_SECURITY_LAST = 0xF6;
constexpr uint8_t ATA_IDENTIFY_DEVICE = 0xEC;
// These are compared with the whole 16-bit feature value, so a feature of 010Eh does not count as
// a deferred download.
constexpr uint16_t SUBCMD_DOWNLOAD_OFFSETS_DEFERRED = 0x0E;
constexpr uint16_t SUBCMD_ACTIVATE_DEFERRED = 0x0F;

// ATA_PASS_THROUGH_EX in its 32-bit layout, then the data.
constexpr uint32_t APT_LENGTH = 0;
constexpr uint32_t APT_ATA_FLAGS = 2;
constexpr uint32_t APT_DATA_TRANSFER_LENGTH = 8;
constexpr uint32_t APT_TIME_OUT_VALUE = 12;
// The field is 4 bytes wide in the 32-bit layout, which puts the task files at 24 and 32 and the
// data at 40. A pointer-sized field of a 64-bit build would move all three.
constexpr uint32_t APT_DATA_BUFFER_OFFSET = 20;
constexpr uint32_t APT_PREVIOUS_TASK_FILE = 24;
constexpr uint32_t APT_CURRENT_TASK_FILE = 32;
constexpr uint32_t APT_SIZE = 40;
constexpr uint16_t ATA_FLAGS_DRDY_REQUIRED = 0x01;
constexpr uint16_t ATA_FLAGS_DATA_IN = 0x02;
constexpr uint16_t ATA_FLAGS_DATA_OUT = 0x04;
constexpr uint16_t ATA_FLAGS_48BIT_COMMAND = 0x08;
constexpr uint16_t ATA_FLAGS_USE_DMA = 0x10;
constexpr uint32_t DUMP_MAX = 512;

// The pass-through protocols (as the SAT PROTOCOL field numbers them) that move their
// data by DMA, so the driver must be told to.
constexpr uint8_t PROTOCOL_DMA = 6;
constexpr uint8_t PROTOCOL_DMA_QUEUED = 10;
constexpr uint8_t PROTOCOL_DEVICE_DIAGNOSTIC_DMA = 11;
constexpr uint8_t PROTOCOL_FPDMA = 12;

// A protocol outside these four, such as 4 for PIO data-in, leaves the DMA flag clear.
bool uses_dma(const yadl_ata_cmd* cmd) {
    return cmd->protocol == PROTOCOL_DMA || cmd->protocol == PROTOCOL_DMA_QUEUED ||
           cmd->protocol == PROTOCOL_DEVICE_DIAGNOSTIC_DMA || cmd->protocol == PROTOCOL_FPDMA;
}

// Both opcodes count, since the PIO and DMA forms of DOWNLOAD MICROCODE take the same subcommands.
bool is_firmware_command(const yadl_ata_cmd* cmd, uint16_t subcommand) {
    return (cmd->command == ATA_DOWNLOAD_MICROCODE || cmd->command == ATA_DOWNLOAD_MICROCODE_DMA) &&
           cmd->feature == subcommand;
}

bool has_storage_firmware_requests() {
    return yadl_environment_is_windows10() || yadl_environment_is_server2016();
}

// The chunk's offset in the image: LBA bits 23:8 count 512-byte blocks.
uint64_t chunk_byte_offset(const yadl_ata_cmd* cmd) {
    // An lba of 000200h gives 2 blocks, so byte 1024. The low byte of the lba is shifted out
    // because it belongs to the block count of the command, and the mask keeps the result at or
    // below FFFFh * 512 = 33553920.
    return ((cmd->lba >> 8) & 0xFFFF) * 512;
}

// Called before and after the request, so that a debug log shows the registers as sent and as
// returned.
void log_cmd(const yadl_ata_cmd* cmd) {
    log_printf("cmd->protocol:        %xh\n", cmd->protocol);
    log_printf("cmd->is_ext:          %xh\n", cmd->extend);
    log_printf("cmd->t_length:        %xh\n", cmd->t_length);
    log_printf("cmd->xfer_type:       %xh\n", cmd->xfer_type);
    log_printf("cmd->feature:         %xh\n", cmd->feature);
    log_printf("cmd->count:           %xh\n", cmd->count);
    log_printf("cmd->lba:             %" PRIx64 "h\n", cmd->lba);
    log_printf("cmd->device:          %xh\n", cmd->device);
    log_printf("cmd->command:         %xh\n", cmd->command);
    log_printf("cmd->status:          %xh\n", cmd->status);
    log_printf("cmd->error:           %xh\n", cmd->error);
    log_printf("cmd->data:            %p\n", cmd->data);
    log_printf("cmd->data_len:        %xh\n", cmd->data_len);
    log_printf("cmd->timeout_ms:      %xh\n", cmd->timeout_ms);
    log_printf("cmd->ddir:            %xh\n", cmd->direction);
    log_printf("cmd->check_condition: %xh\n", cmd->check_condition);
}

// The buffer must hold at least APT_SIZE bytes: the header is read without a check of its own, and
// the length of the data dump is the size minus APT_SIZE, which would wrap for a shorter one.
void log_passthrough(const win_request& r, const char* prefix, const char* header_label,
                     const char* data_label) {
    log_hex_dump(header_label, r.data(), APT_SIZE);
    log_printf("%sLength:              %xh\n", prefix, r.get16(APT_LENGTH));
    log_printf("%sAtaFlags:            %xh\n", prefix, r.get16(APT_ATA_FLAGS));
    log_printf("%sDataTransferLength:  %xh\n", prefix, r.get32(APT_DATA_TRANSFER_LENGTH));
    log_printf("%sTimeOutValue:        %xh\n", prefix, r.get32(APT_TIME_OUT_VALUE));
    for (uint32_t i = 0; i < 8; ++i)
        log_printf("%sCurrentTaskFile[%u]:  %xh\n", prefix, i, r.get8(APT_CURRENT_TASK_FILE + i));
    for (uint32_t i = 0; i < 8; ++i)
        log_printf("%sPreviousTaskFile[%u]: %xh\n", prefix, i, r.get8(APT_PREVIOUS_TASK_FILE + i));
    log_hex_dump(data_label, r.data() + APT_SIZE, dump_len(r.size() - APT_SIZE, DUMP_MAX));
}

int execute_ata_passthrough_ex(error_record* err, yadl_dev* dev, yadl_ata_cmd* cmd) {
    // The sum is made in 64 bits because a data_len of FFFFFFF0h plus 40 would wrap to 24 in 32
    // bits and give a buffer far too small for the data.
    const uint64_t size = uint64_t{APT_SIZE} + cmd->data_len;
    win_request r(size);
    if (!r.ok())
        return report_no_buffer(err, WIN_SITE, size);
    uint16_t flags = ATA_FLAGS_DRDY_REQUIRED;
    if (cmd->extend)
        flags |= ATA_FLAGS_48BIT_COMMAND;
    if (uses_dma(cmd))
        flags |= ATA_FLAGS_USE_DMA;
    // A command with neither direction sets no data flag, which marks it as a non-data command for
    // the driver.
    if (cmd->direction == DIR_FROM_DEVICE)
        flags |= ATA_FLAGS_DATA_IN;
    else if (cmd->direction == DIR_TO_DEVICE)
        flags |= ATA_FLAGS_DATA_OUT;
    // Length covers the 40-byte header alone; the data behind it is counted by DataTransferLength
    // and located by DataBufferOffset.
    r.put16(APT_LENGTH, APT_SIZE);
    r.put16(APT_ATA_FLAGS, flags);
    r.put32(APT_DATA_TRANSFER_LENGTH, cmd->data_len);
    // The driver takes whole seconds where the command holds milliseconds.
    r.put32(APT_TIME_OUT_VALUE, seconds_up(cmd->timeout_ms));
    r.put32(APT_DATA_BUFFER_OFFSET, APT_SIZE);
    // A 48-bit command carries the high byte of each register in the previous task file. An lba of
    // 0123456789ABh puts ABh, 89h, 67h in current bytes 2 to 4 and 45h, 23h, 01h in previous bytes
    // 2 to 4.
    if (cmd->extend) {
        r.put8(APT_PREVIOUS_TASK_FILE + 0, static_cast<uint8_t>(cmd->feature >> 8));
        r.put8(APT_PREVIOUS_TASK_FILE + 1, static_cast<uint8_t>(cmd->count >> 8));
        r.put8(APT_PREVIOUS_TASK_FILE + 2, static_cast<uint8_t>(cmd->lba >> 24));
        r.put8(APT_PREVIOUS_TASK_FILE + 3, static_cast<uint8_t>(cmd->lba >> 32));
        r.put8(APT_PREVIOUS_TASK_FILE + 4, static_cast<uint8_t>(cmd->lba >> 40));
    }
    // The bytes follow the register order: feature, count, the three lba bytes, device, command.
    // In the reply the same places hold error in byte 0 and status in byte 6.
    r.put8(APT_CURRENT_TASK_FILE + 0, static_cast<uint8_t>(cmd->feature));
    r.put8(APT_CURRENT_TASK_FILE + 1, static_cast<uint8_t>(cmd->count));
    r.put8(APT_CURRENT_TASK_FILE + 2, static_cast<uint8_t>(cmd->lba));
    r.put8(APT_CURRENT_TASK_FILE + 3, static_cast<uint8_t>(cmd->lba >> 8));
    r.put8(APT_CURRENT_TASK_FILE + 4, static_cast<uint8_t>(cmd->lba >> 16));
    // Passed through as given. Without extend, lba bits 24 and up are not sent from lba, so a
    // 28-bit command needs its bits 27:24 already in the device value.
    r.put8(APT_CURRENT_TASK_FILE + 5, cmd->device);
    r.put8(APT_CURRENT_TASK_FILE + 6, cmd->command);
    if (cmd->data != nullptr)
        r.put_bytes(APT_SIZE, cmd->data, cmd->data_len);

    if (log_level >= LOG_DEBUG) {
        log_printf("yadl ata cmd out\n");
        log_cmd(cmd);
        log_passthrough(r, "ataptex->", "ata passthrough ex buffer out",
                        "beginning of ata passthrough ex data buffer out");
    }

    // The result is kept instead of returned at once, so that the registers are still copied back
    // and logged when the call fails. Input and output share one buffer, so the reply overwrites
    // the request.
    const int failed =
        win_ioctl(err, WIN_SITE, dev->handle, win::IOCTL_ATA_PASS_THROUGH, r.data(), r.size(),
                  r.data(), r.size(), "error executing ata pass through DeviceIoControl");
    auto cur = [&](uint32_t i) { return r.get8(APT_CURRENT_TASK_FILE + i); };
    auto prev = [&](uint32_t i) { return r.get8(APT_PREVIOUS_TASK_FILE + i); };
    cmd->error = cur(0);
    cmd->status = cur(6);
    // High byte from the previous file, low byte from the current one: 01h and 20h give 0120h.
    cmd->count = static_cast<uint16_t>(prev(1) * 256 + cur(1));
    // Each byte is widened to 64 bits before its shift; as a plain int, a shift by 32 or 40 would
    // be undefined.
    cmd->lba = uint64_t{cur(2)} | uint64_t{cur(3)} << 8 | uint64_t{cur(4)} << 16 |
               uint64_t{prev(2)} << 24 | uint64_t{prev(3)} << 32 | uint64_t{prev(4)} << 40;
    cmd->device = cur(5);
    // The data sit at the fixed offset of this buffer, whatever the reply says.
    if (cmd->direction == DIR_FROM_DEVICE)
        r.copy_out(cmd->data, cmd->data_len, APT_SIZE, cmd->data_len);

    if (log_level >= LOG_DEBUG) {
        log_passthrough(r, "atapex->", "ata passthrough ex buffer in",
                        "beginning of ata passthrough ex data buffer in");
        log_printf("yadl ata cmd in\n");
        log_cmd(cmd);
    }
    // Only a failed DeviceIoControl counts as an error here. A command that the drive itself
    // rejected still returns 0 and shows in status and error.
    if (failed)
        return 1;
    return error_clear(err);
}

// The storage firmware requests name the slot the drive runs from.
int hw_active_slot(error_record* err, yadl_dev* dev, const char* request, uint8_t* slot) {
    // On success the error record is cleared and the slot is filled in; on failure the record
    // stays filled for the caller, which only has to return 1.
    if (win_fw_get_active_slot(err, dev->handle, slot) == 0)
        return error_clear(err);
    if (log_level >= LOG_DETAIL) {
        log_printf("could not capture active slot for %s\n", request);
        error_print(err);
    }
    return 1;
}

// Sends one chunk of the image per call, addressed to the slot the drive currently runs from. The
// slot is queried anew for each chunk, and a failed query ends the call before anything is
// downloaded. The command's registers are not touched, so status and error mean nothing
// afterwards.
int execute_storage_hw_firmware_download(error_record* err, yadl_dev* dev, yadl_ata_cmd* cmd) {
    uint8_t slot = 0;
    if (hw_active_slot(err, dev, "STORAGE_HW_FIRMWARE_DOWNLOAD", &slot) != 0)
        return 1;
    if (log_level >= LOG_DETAIL)
        log_printf("fw active slot %u\n", slot);
    const uint64_t size = uint64_t{HWFW_DL_STRUCT_SIZE} + cmd->data_len;
    win_request r(size);
    if (!r.ok())
        return report_no_buffer(err, WIN_SITE, size);
    // Version holds the size of the fixed structure, while Size covers the whole request with the
    // chunk. For a chunk of 4096 bytes the two differ by 4096.
    r.put32(HWFW_VERSION, HWFW_DL_STRUCT_SIZE);
    r.put32(HWFW_SIZE, r.size());
    r.put8(HWFW_SLOT, slot);
    // The request wants a byte offset, whereas the ATA command counts 512-byte blocks in its lba,
    // hence the conversion.
    r.put64(HWFW_DL_OFFSET, chunk_byte_offset(cmd));
    r.put64(HWFW_DL_BUFFER_SIZE, cmd->data_len);
    if (cmd->data != nullptr)
        r.put_bytes(HWFW_DL_IMAGE, cmd->data, cmd->data_len);
    if (win_ioctl(err, WIN_SITE, dev->handle, win::IOCTL_STORAGE_FIRMWARE_DOWNLOAD, r.data(),
                  r.size(), r.data(), r.size(),
                  "error executing IOCTL_STORAGE_FIRMWARE_DOWNLOAD")) {
        if (log_level >= LOG_DETAIL)
            log_printf("failed to execute storage fw download\n");
        return 1;
    }
    return error_clear(err);
}

// The request has a fixed size and carries no image, so Version and Size are equal here. The
// command goes unnamed because nothing in it is needed: the slot comes from the drive, and neither
// the timeout nor the registers are used.
int execute_storage_hw_firmware_activate(error_record* err, yadl_dev* dev, yadl_ata_cmd*) {
    uint8_t slot = 0;
    if (hw_active_slot(err, dev, "STORAGE_HW_FIRMWARE_ACTIVATE", &slot) != 0)
        return 1;
    win_request r(HWFW_ACT_SIZE);
    if (!r.ok())
        return report_no_buffer(err, WIN_SITE, HWFW_ACT_SIZE);
    r.put32(HWFW_VERSION, HWFW_ACT_SIZE);
    r.put32(HWFW_SIZE, HWFW_ACT_SIZE);
    r.put8(HWFW_SLOT, slot);
    if (win_ioctl(err, WIN_SITE, dev->handle, win::IOCTL_STORAGE_FIRMWARE_ACTIVATE, r.data(),
                  r.size(), r.data(), r.size(), "error executing IOCTL_STORAGE_FIRMWARE_ACTIVATE"))
        return 1;
    return error_clear(err);
}

// Counterpart of hw_active_slot for the Intel interface, which is reached through rst_handle and
// needs the SCSI address to pick the drive.
int intel_active_slot(error_record* err, yadl_dev* dev, uint8_t* slot) {
    if (intel_fw_get_active_slot(err, dev->rst_handle, &dev->scsi_addr, slot) == 0)
        return error_clear(err);
    if (log_level >= LOG_DETAIL) {
        log_printf("could not capture active slot for intel firmware API\n");
        error_print(err);
    }
    return 1;
}

// The Intel carriers' own texts for a request: the line logged when the call fails, and
// what follows the ReturnCode of a refusal.
constexpr win_srb_texts intel_texts(const char* call_failed_line, const char* refused_after) {
    return {.call_failed = "error executing IOCTL_SCSI_MINIPORT",
            .call_failed_line = call_failed_line,
            .refused_before = "SRB_IO_CONTROL return code ",
            .refused_in_hex = false,
            .refused_after = refused_after};
}

int execute_intel_rst_firmware_download(error_record* err, yadl_dev* dev, yadl_ata_cmd* cmd) {
    uint8_t slot = 0;
    if (intel_active_slot(err, dev, &slot) != 0)
        return 1;
    win_request r = intel_fw_build_download(&dev->scsi_addr, seconds_up(cmd->timeout_ms), 0,
                                            cmd->data, cmd->data_len, chunk_byte_offset(cmd));
    if (!r.ok())
        return report_no_buffer(err, WIN_SITE, uint64_t{IFW_DOWNLOAD_HEADER_SIZE} + cmd->data_len);
    if (win_fw_send_srb(
            err, WIN_SITE, dev->rst_handle, r,
            intel_texts("failed to execute intel fw download", " on intel firmware download"),
            false) != 0)
        return 1;
    if (intel_active_slot(err, dev, &slot) != 0)
        return 1;
    if (log_level >= LOG_DETAIL)
        log_printf("post download fw active slot %u\n", slot);
    return error_clear(err);
}

int execute_intel_rst_firmware_activate(error_record* err, yadl_dev* dev, yadl_ata_cmd* cmd) {
    uint8_t slot = 0;
    if (intel_active_slot(err, dev, &slot) != 0)
        return 1;
    if (log_level >= LOG_DETAIL)
        log_printf("fw active slot %u\n", slot);
    win_request r = intel_fw_build_activate(&dev->scsi_addr, seconds_up(cmd->timeout_ms), 0, slot);
    if (!r.ok())
        return report_no_buffer(err, WIN_SITE, IFW_ACTIVATE_SIZE);
    if (win_fw_send_srb(
            err, WIN_SITE, dev->rst_handle, r,
            intel_texts("failed to execute intel fw activate", " on intel firmware activate"),
            true) != 0)
        return 1;
    return error_clear(err);
}

} // namespace

// Other download modes, with a feature different from 0Eh, do not match and go out as an ordinary
// pass-through even on this driver.
bool should_send_via_intel_rst_firmware_download(const yadl_dev* dev, const yadl_ata_cmd* cmd) {
    return is_firmware_command(cmd, SUBCMD_DOWNLOAD_OFFSETS_DEFERRED) &&
           dev->conn.driver == INTEL_RST;
}

bool should_send_via_intel_rst_firmware_activate(const yadl_dev* dev, const yadl_ata_cmd* cmd) {
    return is_firmware_command(cmd, SUBCMD_ACTIVATE_DEFERRED) && dev->conn.driver == INTEL_RST;
}

// The driver alone is not enough: on a Windows release that fails the environment check, the same
// command falls through to the ATA pass-through.
bool should_send_via_storage_hw_firmware_download(const yadl_dev* dev, const yadl_ata_cmd* cmd) {
    return is_firmware_command(cmd, SUBCMD_DOWNLOAD_OFFSETS_DEFERRED) &&
           dev->conn.driver == WINDOWS_INBOX_AHCI && has_storage_firmware_requests();
}

// Needs the same driver and Windows conditions as the download, so both halves of an update take
// the same route.
bool should_send_via_storage_hw_firmware_activate(const yadl_dev* dev, const yadl_ata_cmd* cmd) {
    return is_firmware_command(cmd, SUBCMD_ACTIVATE_DEFERRED) &&
           dev->conn.driver == WINDOWS_INBOX_AHCI && has_storage_firmware_requests();
}

int yadl_ata_windows_execute(error_record* err, yadl_dev* dev, yadl_ata_cmd* cmd) {
    if (should_send_via_intel_rst_firmware_download(dev, cmd))
        return execute_intel_rst_firmware_download(err, dev, cmd);
    if (should_send_via_intel_rst_firmware_activate(dev, cmd))
        return execute_intel_rst_firmware_activate(err, dev, cmd);
    if (should_send_via_storage_hw_firmware_download(dev, cmd))
        return execute_storage_hw_firmware_download(err, dev, cmd);
    if (should_send_via_storage_hw_firmware_activate(dev, cmd))
        return execute_storage_hw_firmware_activate(err, dev, cmd);
    if (cmd->command == ATA_SANITIZE ||
        (cmd->command >= ATA_SECURITY_FIRST && cmd->command <= ATA_SECURITY_LAST))
        return yadl_scsi_windows_execute_sat(err, dev, cmd);
    return execute_ata_passthrough_ex(err, dev, cmd);
}

// A successful call is not proof enough that the interface works, so the answer passes three more
// tests: the registers must not show an abort, must not be all zero, and the identify data must
// not be empty.
int yadl_ata_windows_probe(yadl_dev* dev) {
    uint8_t identify[512] = {};
    yadl_ata_cmd cmd;
    // Clearing the command leaves extend, lba, count and feature at 0, so the request goes out as
    // a plain 28-bit command.
    std::memset(&cmd, 0, sizeof cmd);
    cmd.protocol = 4; // PIO data-in
    cmd.command = ATA_IDENTIFY_DEVICE;
    cmd.data = identify;
    cmd.data_len = sizeof identify;
    cmd.timeout_ms = YADL_PROBE_TIMEOUT_MS;
    cmd.direction = DIR_FROM_DEVICE;
    error_record err{};
    if (yadl_ata_windows_execute(&err, dev, &cmd) != 0) {
        if (log_level >= LOG_DETAIL) {
            log_printf("ata windows ident failed\n");
            error_print(&err);
        }
        return 0;
    }
    // Status 51h has the error bit set and error 04h is the abort bit: the command was refused.
    if (cmd.status == 0x51 && cmd.error == 0x04) {
        if (log_level >= LOG_DETAIL)
            log_printf("ata windows ident returned cmd stat/err 51h/04h - interface no good\n");
        return 0;
    }
    // A drive that completed the command reports itself ready, typically with 50h, so zeros in
    // both registers mean that no real result came back.
    if (cmd.status == 0 && cmd.error == 0) {
        if (log_level >= LOG_DETAIL)
            log_printf("ata windows ident returned cmd stat/err 00h/00h - interface no good\n");
        return 0;
    }
    // One non-zero byte is enough; the content of the identify data is not examined further.
    for (uint8_t b : identify)
        if (b != 0)
            return 1;
    if (log_level >= LOG_DETAIL)
        log_printf("ata windows ident returned an empty buffer - interface no good\n");
    return 0;
}
