#include "yadl/windows/yadl_ata_windows_csmi.h"

#include <cstring>

#include "common/log.h"
#include "win/win.h"
#include "yadl/windows/csmi_layout.h"
#include "yadl/windows/win_fw_common.h"
#include "yadl/windows/win_request.h"

namespace {
constexpr const char* kv_source = "yadl/windows/yadl_ata_windows_csmi";

constexpr uint32_t DUMP_MAX = 512;
constexpr uint8_t FIS_REG_H2D = 0x27;
constexpr uint8_t FIS_COMMAND_BIT = 0x80;
constexpr uint8_t ATA_IDENTIFY_DEVICE = 0xEC;

// uFlags of the STP pass-through by the command's ATA protocol.
struct stp_flags_row {
    uint8_t protocol;
    uint32_t flags;
};
constexpr stp_flags_row STP_FLAGS_BY_PROTOCOL[] = {
    {3, 0x04},  // non-data: unspecified
    {4, 0x11},  // PIO data-in: read, PIO
    {5, 0x12},  // PIO data-out: write, PIO
    {6, 0x20},  // DMA
    {8, 0x100}, // execute device diagnostic
    {9, 0x200}, // device reset
    {12, 0x80}, // FPDMA: queued DMA
};
constexpr uint32_t STP_READ = 0x01;
constexpr uint32_t STP_WRITE = 0x02;
constexpr uint32_t STP_DMA_ANY = 0x20 | 0x80;

// A DMA transfer carries its direction as PIO's does: the driver sets up the transfer
// before the drive sees the command, so it cannot take it from the opcode.
uint32_t stp_flags(uint8_t protocol, uint32_t direction) {
    for (const stp_flags_row& row : STP_FLAGS_BY_PROTOCOL) {
        if (row.protocol != protocol)
            continue;
        if ((row.flags & STP_DMA_ANY) == 0)
            return row.flags;
        if (direction == DIR_FROM_DEVICE)
            return row.flags | STP_READ;
        if (direction == DIR_TO_DEVICE)
            return row.flags | STP_WRITE;
        return row.flags;
    }
    return 0;
}

// Index 0 is the lowest byte: for 0123456789ABh, index 3 gives 45h.
uint8_t byte_of(uint64_t v, unsigned index) {
    return static_cast<uint8_t>(v >> (8 * index));
}

// Lays out the 20-byte host-to-device FIS. Bytes that are not set here, such as 14 to 19, stay
// zero.
void put_command_fis(win_request& r, const yadl_ata_cmd* cmd) {
    uint8_t fis[20] = {};
    fis[0] = FIS_REG_H2D;
    // This bit marks the FIS as carrying a new command; without it the device would take it as an
    // update of the control register.
    fis[1] = FIS_COMMAND_BIT;
    fis[2] = cmd->command;
    fis[3] = static_cast<uint8_t>(cmd->feature);
    fis[4] = byte_of(cmd->lba, 0);
    fis[5] = byte_of(cmd->lba, 1);
    fis[6] = byte_of(cmd->lba, 2);
    fis[7] = cmd->device;
    fis[12] = static_cast<uint8_t>(cmd->count);
    // The high-order bytes sit apart from the low ones, so a command without extend leaves 8 to 11
    // and 13 at zero.
    if (cmd->extend) {
        fis[8] = byte_of(cmd->lba, 3);
        fis[9] = byte_of(cmd->lba, 4);
        fis[10] = byte_of(cmd->lba, 5);
        fis[11] = static_cast<uint8_t>(cmd->feature >> 8);
        fis[13] = static_cast<uint8_t>(cmd->count >> 8);
    }
    r.put_bytes(STP_COMMAND_FIS, fis, sizeof fis);
}

} // namespace

int execute_stp_passthru(error_record* err, yadl_dev* dev, yadl_ata_cmd* cmd) {
    const uint64_t size = uint64_t{STP_DATA} + cmd->data_len;
    win_request r(size);
    if (!r.ok())
        return report_no_buffer(err, WIN_SITE, size);
    win_srb_fill_header(r, "CSMISAS\0", seconds_up(cmd->timeout_ms), CC_CSMI_SAS_STP_PASSTHRU);
    r.put8(STP_PHY_ID, dev->csmi.phy_id);
    r.put8(STP_PORT_ID, dev->csmi.port_id);
    r.put8(STP_CONNECTION_RATE, dev->csmi.conn_rate);
    r.put_bytes(STP_DEST_SAS_ADDRESS, dev->csmi.sas_addr, 8);
    put_command_fis(r, cmd);
    r.put32(STP_FLAGS, stp_flags(cmd->protocol, cmd->direction));
    r.put32(STP_DATA_LENGTH, cmd->data_len);
    if (cmd->direction == DIR_TO_DEVICE && cmd->data != nullptr)
        r.put_bytes(STP_DATA, cmd->data, cmd->data_len);
    if (log_level >= LOG_DEBUG)
        log_hex_dump("beginning of stp passthru out", r.data(), dump_len(r.size(), DUMP_MAX));

    const int failed =
        win_ioctl(err, WIN_SITE, dev->handle, win::IOCTL_SCSI_MINIPORT, r.data(), r.size(),
                  r.data(), r.size(), "error executing stp passthru DeviceIoControl");

    // The registers come back whatever the outcome: zeros when the request never ran.
    auto st = [&](uint32_t n) { return r.get8(STP_STATUS_FIS + n); };
    cmd->status = st(2);
    cmd->error = st(3);
    cmd->count = static_cast<uint16_t>(st(13) * 256 + st(12));
    cmd->lba = uint64_t{st(4)} | uint64_t{st(5)} << 8 | uint64_t{st(6)} << 16 |
               uint64_t{st(8)} << 24 | uint64_t{st(9)} << 32 | uint64_t{st(10)} << 40;
    cmd->device = st(7);
    if (cmd->direction == DIR_FROM_DEVICE)
        r.copy_out(cmd->data, cmd->data_len, STP_DATA, cmd->data_len);
    if (log_level >= LOG_DEBUG) {
        log_hex_dump("stp passthru in", r.data(), dump_len(r.size(), STP_DATA));
        log_printf("cmd status: %xh\n", static_cast<unsigned>(cmd->status));
        log_printf("cmd error:  %xh\n", static_cast<unsigned>(cmd->error));
        log_printf("cmd count:  %xh\n", static_cast<unsigned>(cmd->count));
        log_printf("cmd lba:    %llxh\n", static_cast<unsigned long long>(cmd->lba));
        log_printf("cmd device: %xh\n", static_cast<unsigned>(cmd->device));
        if (cmd->data != nullptr)
            log_hex_dump("beginning of cmd data", cmd->data, dump_len(cmd->data_len, DUMP_MAX));
    }
    const uint32_t rc = win_srb_return_code(r);
    if (failed)
        return 1;
    if (rc != 0)
        return ERROR_SET(err, ERROR_CODE_OS, rc,
                         "non-zero return code executing stp passthru DeviceIoControl");
    return error_clear(err);
}

// Any reply that was carried counts as an answer; ATA status and identify data are not looked at.
int yadl_ata_windows_probe_csmi(yadl_dev* dev) {
    uint8_t identify[512] = {};
    yadl_ata_cmd cmd;
    std::memset(&cmd, 0, sizeof cmd);
    cmd.protocol = 4;
    cmd.command = ATA_IDENTIFY_DEVICE;
    cmd.data = identify;
    cmd.data_len = sizeof identify;
    cmd.timeout_ms = YADL_PROBE_TIMEOUT_MS;
    cmd.direction = DIR_FROM_DEVICE;
    error_record err{};
    if (execute_stp_passthru(&err, dev, &cmd) != 0) {
        if (log_level >= LOG_DETAIL) {
            log_printf("ata windows csmi ident failed\n");
            error_print(&err);
        }
        return 0;
    }
    return 1;
}
