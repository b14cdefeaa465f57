#include "yadl/windows/yadl_scsi_windows.h"

#include <cstring>

#include "common/log.h"
#include "win/win.h"
#include "yadl/windows/win_fw_common.h"
#include "yadl/windows/win_request.h"
#include "yadl/yadl_environment.h"
#include "yadl/yadl_sat.h"

namespace {
constexpr const char* kv_source = "yadl/windows/yadl_scsi_windows";

// SCSI_PASS_THROUGH in its 32-bit layout, then the sense area, then the data.
constexpr uint32_t SPT_LENGTH = 0;
constexpr uint32_t SPT_SCSI_STATUS = 2;
constexpr uint32_t SPT_CDB_LENGTH = 6;
constexpr uint32_t SPT_SENSE_INFO_LENGTH = 7;
constexpr uint32_t SPT_DATA_IN = 8;
constexpr uint32_t SPT_DATA_TRANSFER_LENGTH = 12;
constexpr uint32_t SPT_TIME_OUT_VALUE = 16;
constexpr uint32_t SPT_DATA_BUFFER_OFFSET = 20;
constexpr uint32_t SPT_SENSE_INFO_OFFSET = 24;
constexpr uint32_t SPT_CDB = 28;
constexpr uint32_t SPT_SIZE = 44;
// The sense area begins right behind the 44-byte header and takes 32 bytes, which puts the data at
// 44 + 32 = 76. Both offsets are also written into the header, which is how the driver finds the
// two areas.
constexpr uint32_t SENSE_AREA = SPT_SIZE;
constexpr uint32_t SENSE_AREA_SIZE = 32;
constexpr uint32_t DATA_AREA = SENSE_AREA + SENSE_AREA_SIZE;
constexpr uint8_t SCSI_IOCTL_DATA_OUT = 0;
constexpr uint8_t SCSI_IOCTL_DATA_IN = 1;
constexpr uint8_t SCSI_IOCTL_DATA_UNSPECIFIED = 2;
// Size of the CDB field in the header, which starts at 28 and ends where the header does: 28 + 16
// = 44.
constexpr uint32_t CDB_MAX = 16;

constexpr uint8_t OP_WRITE_BUFFER = 0x3B;
constexpr uint8_t WRITE_BUFFER_ACTIVATE_DEFERRED = 0x0F;
constexpr uint32_t DUMP_MAX = 512;

int execute_scsi_ex(error_record* err, yadl_dev* dev, yadl_scsi_cmd* cmd) {
    // The record holds 16 CDB bytes; a longer length would send what lies behind them.
    if (cmd->cdb_len > CDB_MAX)
        return ERROR_SET(err, ERROR_CODE_GENERAL, cmd->cdb_len,
                         "cdb length %u is longer than %u bytes", cmd->cdb_len, CDB_MAX);
    // A direction other than these two counts as no data: transfer length and data offset then go
    // out as 0, even if data_len is set.
    const bool to_device = cmd->direction == DIR_TO_DEVICE;
    const bool from_device = cmd->direction == DIR_FROM_DEVICE;
    const bool has_data = to_device || from_device;
    // The sum is made in 64 bits so that a huge data_len cannot wrap. In 32 bits, 76 + 0xFFFFFFF0
    // would come out as 60, less than the header and sense area need.
    const uint64_t size = uint64_t{DATA_AREA} + cmd->data_len;
    win_request r(size);
    if (!r.ok())
        return report_no_buffer(err, WIN_SITE, size);
    r.put16(SPT_LENGTH, SPT_SIZE);
    r.put8(SPT_CDB_LENGTH, static_cast<uint8_t>(cmd->cdb_len));
    r.put8(SPT_SENSE_INFO_LENGTH, SENSE_AREA_SIZE);
    // The direction is seen from the host: DATA_OUT sends the data area to the device, DATA_IN
    // fills it from the device.
    r.put8(SPT_DATA_IN, to_device     ? SCSI_IOCTL_DATA_OUT
                        : from_device ? SCSI_IOCTL_DATA_IN
                                      : SCSI_IOCTL_DATA_UNSPECIFIED);
    r.put32(SPT_DATA_TRANSFER_LENGTH, has_data ? cmd->data_len : 0);
    r.put32(SPT_TIME_OUT_VALUE, seconds_up(cmd->timeout_ms));
    r.put32(SPT_DATA_BUFFER_OFFSET, has_data ? DATA_AREA : 0);
    r.put32(SPT_SENSE_INFO_OFFSET, SENSE_AREA);
    // The length check at the top keeps this copy inside the 16-byte field, so it cannot run into
    // the sense area that follows.
    r.put_bytes(SPT_CDB, cmd->cdb, cmd->cdb_len);
    if (to_device && cmd->data != nullptr)
        r.put_bytes(DATA_AREA, cmd->data, cmd->data_len);

    if (log_level >= LOG_DEBUG) {
        log_printf("scsi pass through structure out\n");
        log_printf("spt->TimeOutValue:       %xh\n", r.get32(SPT_TIME_OUT_VALUE));
        log_printf("spt->Length:             %xh\n", r.get16(SPT_LENGTH));
        log_printf("spt->CdbLength:          %xh\n", r.get8(SPT_CDB_LENGTH));
        log_printf("spt->SenseInfoOffset:    %xh\n", r.get32(SPT_SENSE_INFO_OFFSET));
        log_printf("spt->SenseInfoLength:    %xh\n", r.get8(SPT_SENSE_INFO_LENGTH));
        log_printf("spt->DataIn:             %xh\n", r.get8(SPT_DATA_IN));
        log_printf("spt->DataBufferOffset:   %xh\n", r.get32(SPT_DATA_BUFFER_OFFSET));
        log_printf("spt->DataTransferLength: %xh\n", r.get32(SPT_DATA_TRANSFER_LENGTH));
        log_hex_dump("spt->Cdb", r.data() + SPT_CDB, CDB_MAX);
        log_hex_dump("spt->Sense", r.data() + SENSE_AREA, SENSE_AREA_SIZE);
        log_hex_dump("beginning of spt->Data", r.data() + DATA_AREA,
                     dump_len(r.get32(SPT_DATA_TRANSFER_LENGTH), DUMP_MAX));
    }

    win::DWORD returned = 0;
    // One buffer serves as input and output, so the driver's answer replaces the request in place
    // and the header fields are read back from the offsets they were written to. The failure is
    // only remembered here; it is returned after the results have been copied and logged.
    const int failed =
        win_ioctl(err, WIN_SITE, dev->handle, win::IOCTL_SCSI_PASS_THROUGH, r.data(), r.size(),
                  r.data(), r.size(), "error executing scsi ex DeviceIoControl", &returned);

    // What the driver returns in the header is not trusted: every copy stays inside
    // the request buffer and inside the caller's buffers.
    const uint32_t ret_sense_len = r.get8(SPT_SENSE_INFO_LENGTH);
    const uint32_t ret_sense_off = r.get32(SPT_SENSE_INFO_OFFSET);
    const uint32_t ret_data_len = r.get32(SPT_DATA_TRANSFER_LENGTH);
    const uint32_t ret_data_off = r.get32(SPT_DATA_BUFFER_OFFSET);
    if (log_level >= LOG_DEBUG) {
        log_printf("%xh bytes read IOCTL_SCSI_PASS_THROUGH\n", returned);
        log_printf("scsi pass through structure in\n");
        log_printf("spt->ScsiStatus: %xh\n", r.get8(SPT_SCSI_STATUS));
        log_printf("spt->SenseInfoLength: %xh\n", ret_sense_len);
        log_printf("spt->SenseInfoOffset: %xh\n", ret_sense_off);
        if (r.fits(ret_sense_off, ret_sense_len))
            log_hex_dump("spt->Sense", r.data() + ret_sense_off, ret_sense_len);
        log_printf("spt->DataTransferLength: %xh\n", ret_data_len);
        // Only the part that is dumped has to fit in the buffer, not the whole length the driver
        // reports.
        if (from_device && r.fits(ret_data_off, dump_len(ret_data_len, DUMP_MAX)))
            log_hex_dump("beginning of spt->Data", r.data() + ret_data_off,
                         dump_len(ret_data_len, DUMP_MAX));
    }
    // Sense bytes are limited twice on the caller's side: by the sense_len asked for and by the
    // size of the array in the command. The length the driver reports is a third limit, passed to
    // copy_out.
    const uint32_t sense_room = cmd->sense_len < sizeof cmd->sense
                                    ? cmd->sense_len
                                    : static_cast<uint32_t>(sizeof cmd->sense);
    const uint32_t sense_copied = r.copy_out(cmd->sense, sense_room, ret_sense_off, ret_sense_len);
    cmd->scsi_status = r.get8(SPT_SCSI_STATUS);
    uint32_t data_copied = 0;
    if (from_device)
        data_copied = r.copy_out(cmd->data, cmd->data_len, ret_data_off, ret_data_len);
    // For a read this is what really reached the caller's buffer. A write copies nothing back, so
    // the driver's count is used, held to data_len: with data_len 4096, a reported 512 gives 512
    // and a reported 8192 gives 4096.
    cmd->transferred = from_device ? data_copied
                       : to_device ? (ret_data_len < cmd->data_len ? ret_data_len : cmd->data_len)
                                   : 0;
    if (log_level >= LOG_DEBUG) {
        log_printf("copy sense data: %x bytes (%x vs. %x)\n", sense_copied, cmd->sense_len,
                   ret_sense_len);
        if (from_device)
            log_printf("copy cmd data: %x bytes (%x vs. %x)\n", data_copied, cmd->data_len,
                       ret_data_len);
        log_printf("completed translation to yadl_scsi_cmd\n");
    }
    // By now the status, sense and transfer count in the command have been overwritten, for a
    // failed ioctl as well.
    if (failed)
        return 1;
    return error_clear(err);
}

// Translates the WRITE BUFFER CDB into a miniport firmware request: byte 1 selects activate or
// download, and for a download bytes 3 to 5 give the offset. Both branches fill the same request
// object, so the allocation check and the send are shared.
int execute_scsi_miniport(error_record* err, yadl_dev* dev, yadl_scsi_cmd* cmd) {
    // The whole byte is compared, so every value other than 0x0F is handled as a download.
    const bool activate = cmd->cdb[1] == WRITE_BUFFER_ACTIVATE_DEFERRED;
    const uint32_t timeout_s = seconds_up(cmd->timeout_ms);
    win_request r;
    if (activate) {
        if (log_level >= LOG_DEBUG)
            log_printf("scsi miniport fw activate out\n");
        // WRITE BUFFER names no slot; the request always activates slot 1.
        r = win_fw_build_miniport_activate(timeout_s, 1);
    } else {
        if (log_level >= LOG_DEBUG)
            log_printf("scsi miniport fw download out\n");
        // The buffer offset is a 24-bit big-endian number: bytes 01 80 00 give 0x018000, or 98304.
        // Widening each byte before the shift keeps the arithmetic unsigned.
        const uint64_t offset =
            (uint64_t{cmd->cdb[3]} << 16) | (uint64_t{cmd->cdb[4]} << 8) | cmd->cdb[5];
        r = win_fw_build_miniport_download(timeout_s, offset, cmd->data, cmd->data_len);
    }
    // An activate request carries no data, hence the 0 in its message.
    if (!r.ok())
        return ERROR_SET(err, ERROR_CODE_GENERAL, 0,
                         "could not allocate a miniport firmware request for %u bytes",
                         activate ? 0u : cmd->data_len);
    return win_fw_send_miniport(err, WIN_SITE, dev->handle, r, activate);
}

} // namespace

int yadl_scsi_windows_execute(error_record* err, yadl_dev* dev, yadl_scsi_cmd* cmd) {
    // All three conditions must hold for the miniport route; the Windows version is asked for
    // last, only when the opcode and driver already match. A WRITE BUFFER on another driver or
    // Windows version takes the ordinary pass-through.
    if (cmd->cdb[0] == OP_WRITE_BUFFER && dev->conn.driver == WINDOWS_INBOX_NVME &&
        yadl_environment_is_windows81())
        return execute_scsi_miniport(err, dev, cmd);
    return execute_scsi_ex(err, dev, cmd);
}

int yadl_scsi_windows_probe(yadl_dev* dev) {
    uint8_t inquiry[512] = {};
    yadl_scsi_cmd cmd;
    // Zeroing leaves the CDB bytes not set below at 0, as a plain INQUIRY needs; byte 3 is the
    // high byte of the allocation length, so 02 00 asks for 512.
    std::memset(&cmd, 0, sizeof cmd);
    cmd.cdb[0] = 0x12; // INQUIRY, allocation length 512
    cmd.cdb[3] = 0x02;
    cmd.cdb_len = 6;
    cmd.data = inquiry;
    cmd.data_len = sizeof inquiry;
    cmd.sense_len = 32;
    cmd.timeout_ms = YADL_PROBE_TIMEOUT_MS;
    cmd.direction = DIR_FROM_DEVICE;
    error_record err{};
    // Only the transport is judged: a device that replies with an error status still counts as
    // reachable, because scsi_status is not looked at. The INQUIRY data itself is discarded.
    if (yadl_scsi_windows_execute(&err, dev, &cmd) != 0) {
        if (log_level >= LOG_DETAIL) {
            log_printf("scsi windows inq failed\n");
            error_print(&err);
        }
        return 0;
    }
    return 1;
}

int yadl_scsi_windows_probe_sat(yadl_dev* dev) {
    uint8_t identify[512] = {};
    yadl_ata_cmd ata;
    std::memset(&ata, 0, sizeof ata);
    ata.protocol = 4; // PIO data-in
    ata.t_length = 2;
    ata.xfer_type = 1;
    // One sector of 512 bytes, the size of the identify buffer.
    ata.count = 1;
    ata.command = 0xEC; // IDENTIFY DEVICE
    ata.data = identify;
    ata.data_len = sizeof identify;
    ata.timeout_ms = YADL_PROBE_TIMEOUT_MS;
    ata.direction = DIR_FROM_DEVICE;
    yadl_scsi_cmd cmd;
    // The command is not zeroed first, so this translation has to set every field that the execute
    // call reads.
    yadl_ata_cmd_to_sat(&cmd, &ata);
    error_record err{};
    if (yadl_scsi_windows_execute(&err, dev, &cmd) != 0) {
        if (log_level >= LOG_DETAIL) {
            log_printf("scsi windows sat identify failed\n");
            error_print(&err);
        }
        return 0;
    }
    // A carried request is not enough here. A target that does not translate ATA commands can
    // accept the request and reject the command in its status, so anything but GOOD means no
    // translator.
    if (cmd.scsi_status != 0) {
        if (log_level >= LOG_DETAIL) {
            log_printf("scsi windows sat identify failed (status %xh)\n", cmd.scsi_status);
            error_print(&err);
        }
        return 0;
    }
    return 1;
}

int yadl_scsi_windows_execute_sat(error_record* err, yadl_dev* dev, yadl_ata_cmd* cmd) {
    yadl_scsi_cmd scsi;
    yadl_ata_cmd_to_sat(&scsi, cmd);
    if (yadl_scsi_windows_execute(err, dev, &scsi) != 0)
        return 1;
    yadl_scsi_fill_ata_result_from_sat(&scsi, cmd);
    return error_clear(err);
}
