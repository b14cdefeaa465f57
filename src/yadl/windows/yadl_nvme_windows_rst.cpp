#include "yadl/windows/yadl_nvme_windows_rst.h"

#include <cstring>

#include "common/log.h"
#include "win/win.h"
#include "yadl/windows/intel_fw_common.h"
#include "yadl/windows/rst_nvme_layout.h"
#include "yadl/windows/win_fw_common.h"
#include "yadl/windows/win_request.h"
#include "yadl/windows/yadl_nvme_windows.h"

namespace {
constexpr const char* kv_source = "yadl/windows/yadl_nvme_windows_rst";

constexpr uint32_t DUMP_MAX = 4096;
constexpr uint32_t FW_FLAGS_CONTROLLER = 1;
constexpr uint32_t RC_POWER_CYCLE_REQUIRED = 32;

// The commands the RST pass-through does not carry; they go to the disk handle as the
// Windows NVMe transport sends them.
bool rerouted(const yadl_nvme_cmd* cmd) {
    const uint8_t op = static_cast<uint8_t>(cmd->cdw0);
    if (cmd->queue == 0)
        return op == NVME_ADMIN_FORMAT_NVM || op == NVME_ADMIN_SECURITY_SEND ||
               op == NVME_ADMIN_SECURITY_RECEIVE;
    return op == NVME_NVM_FLUSH;
}

int pass_through(error_record* err, yadl_dev* dev, yadl_nvme_cmd* cmd) {
    const win_site at{kv_source, "yadl_nvme_windows_rst_execute", __LINE__};
    const uint64_t size = uint64_t{IRST_DATA} + cmd->data_len;
    win_request r(size);
    if (!r.ok())
        return report_no_buffer(err, at, size);
    win_srb_fill_header(r, "IntelNvm", seconds_up(cmd->timeout_ms), IRST_NVM_CONTROL_CODE);
    r.put8(IRST_VERSION, 1);
    r.put8(IRST_PATH_ID, dev->scsi_addr.PathId);
    r.put8(IRST_TARGET_ID, dev->scsi_addr.TargetId);
    r.put8(IRST_LUN, dev->scsi_addr.Lun);
    // The driver assigns the command identifier: only the opcode goes in dword 0.
    r.put32(IRST_CMD_DW0, cmd->cdw0 & 0xFFu);
    r.put32(IRST_CMD_DW1, cmd->nsid);
    const uint32_t dw10_15[6] = {cmd->cdw10, cmd->cdw11, cmd->cdw12,
                                 cmd->cdw13, cmd->cdw14, cmd->cdw15};
    for (uint32_t i = 0; i < 6; ++i)
        r.put32(IRST_CMD_DW10 + 4 * i, dw10_15[i]);
    r.put32(IRST_DATA_BUFFER_OFFS, IRST_DATA);
    r.put32(IRST_DATA_BUFFER_LEN, cmd->data_len);
    if (cmd->direction == DIR_TO_DEVICE && cmd->data != nullptr)
        r.put_bytes(IRST_DATA, cmd->data, cmd->data_len);

    if (log_level >= LOG_DEBUG) {
        log_printf("irst pass-through command\n");
        win_log_fields(r, IRST_PASSTHRU_FIELDS, "    ");
        log_hex_dump("beginning of irst command buffer", r.data(), dump_len(r.size(), DUMP_MAX));
    }
    win::DWORD returned = 0;
    const int failed =
        win_ioctl(err, at, dev->rst_handle, win::IOCTL_SCSI_MINIPORT, r.data(), r.size(), r.data(),
                  r.size(), "error executing scsi miniport rst DeviceIoControl", &returned);
    if (log_level >= LOG_DEBUG) {
        log_printf("irst ioctl returned %u bytes\n", static_cast<unsigned>(returned));
        log_hex_dump("beginning of irst results buffer", r.data(), dump_len(r.size(), DUMP_MAX));
    }
    // The whole completion entry comes back, and the driver says where the data landed.
    nvme_reply_take(r, cmd,
                    {.completion = IRST_COMPLETION,
                     .completion_dwords = 4,
                     .data = r.get32(IRST_DATA_BUFFER_OFFS),
                     .data_len = cmd->data_len,
                     .data_any_direction = false});
    if (failed) {
        if (log_level >= LOG_DETAIL)
            log_printf("irst ioctl failed (%u)\n", static_cast<unsigned>(err->subcode));
        return 1;
    }
    return error_clear(err);
}

} // namespace

int execute_firmware_download(error_record* err, yadl_dev* dev, yadl_nvme_cmd* cmd) {
    const uint64_t offset = uint64_t{cmd->cdw11} * 4; // the NVMe offset counts dwords
    win_request r = intel_fw_build_download(&dev->scsi_addr, seconds_up(cmd->timeout_ms),
                                            FW_FLAGS_CONTROLLER, cmd->data, cmd->data_len, offset);
    if (!r.ok())
        return report_no_buffer(err, WIN_SITE, uint64_t{88} + cmd->data_len);
    const int failed =
        win_ioctl(err, WIN_SITE, dev->rst_handle, win::IOCTL_SCSI_MINIPORT, r.data(), r.size(),
                  r.data(), r.size(), "error executing firmware download DeviceIoControl");
    const uint32_t rc = win_srb_return_code(r);
    if (log_level >= LOG_DEBUG) {
        log_printf("irst download command response\n");
        win_log_fields(r, IRST_DOWNLOAD_REPLY_FIELDS, "    ");
    }
    if (failed)
        return 1;
    if (rc != 0)
        return ERROR_SET(err, ERROR_CODE_OS, rc,
                         "SRB_IO_CONTROL return code %d on iRST firmware download",
                         static_cast<int>(rc));
    return error_clear(err);
}

int execute_firmware_activate(error_record* err, yadl_dev* dev, yadl_nvme_cmd* cmd) {
    win_request r =
        intel_fw_build_activate(&dev->scsi_addr, seconds_up(cmd->timeout_ms), FW_FLAGS_CONTROLLER,
                                static_cast<uint8_t>(cmd->cdw10 & 0x7u));
    if (!r.ok())
        return report_no_buffer(err, WIN_SITE, 68);
    const int failed =
        win_ioctl(err, WIN_SITE, dev->rst_handle, win::IOCTL_SCSI_MINIPORT, r.data(), r.size(),
                  r.data(), r.size(), "error executing firmware activate DeviceIoControl");
    const uint32_t rc = win_srb_return_code(r);
    if (log_level >= LOG_DEBUG) {
        log_printf("intel activate response\n");
        win_log_fields(r, IRST_ACTIVATE_REPLY_FIELDS, "    ");
    }
    if (failed)
        return 1;
    // The driver took the image but the drive runs it only after a reset: not a
    // success, since the old firmware still runs, and not a refusal either.
    if (rc == RC_POWER_CYCLE_REQUIRED)
        return ERROR_SET(err, ERROR_CODE_DEVICE, YADL_ACTIVATION_PENDING,
                         "SRB_IO_CONTROL return code %d on iRST firmware activate: the new "
                         "firmware runs after a reset",
                         static_cast<int>(rc));
    if (rc != 0)
        return ERROR_SET(err, ERROR_CODE_OS, rc,
                         "SRB_IO_CONTROL return code %d on iRST firmware activate",
                         static_cast<int>(rc));
    return error_clear(err);
}

int yadl_nvme_windows_rst_execute(error_record* err, yadl_dev* dev, yadl_nvme_cmd* cmd) {
    if (rerouted(cmd)) {
        if (log_level >= LOG_DETAIL)
            log_printf("reroute rst command to basic windows execute\n");
        return yadl_nvme_windows_execute(err, dev, cmd);
    }
    switch (static_cast<uint8_t>(cmd->cdw0)) {
    case NVME_ADMIN_FIRMWARE_COMMIT:
        return execute_firmware_activate(err, dev, cmd);
    case NVME_ADMIN_FIRMWARE_IMAGE_DOWNLOAD:
        return execute_firmware_download(err, dev, cmd);
    default:
        return pass_through(err, dev, cmd);
    }
}

namespace {

// Identify is neither diverted nor a firmware command, so this probe exercises the pass-through
// and needs rst_handle and scsi_addr in place.
int identify_test(yadl_dev* dev) {
    return nvme_identify_probe(dev, yadl_nvme_windows_rst_execute, "irst nvme identify failed\n",
                               "irst nvme identify buffer all zeroes\n");
}

} // namespace

// Decides whether the drive can be reached through RST. A CSMI connection is tested with the
// address already in the record, a plain disk has its address looked up first, and other
// connection types give 0.
int yadl_nvme_windows_rst_probe(yadl_dev* dev) {
    if (dev->conn.driver == ADAPTEC_RAID) {
        if (log_level >= LOG_DETAIL)
            log_printf("skip nvme rst disk windows probe on adaptec raid driver\n");
        return 0;
    }
    if (dev->conn.type == CONN_CSMI)
        return identify_test(dev);
    if (dev->conn.type != CONN_DISK)
        return 0;
    // The eight bytes are the Windows SCSI_ADDRESS: a 4-byte length, then port, path, target and
    // LUN.
    uint8_t addr[8] = {};
    win::DWORD returned = 0;
    // The lookup goes to the disk's own handle, while the Identify that follows uses rst_handle.
    // If it fails, scsi_addr is left unchanged.
    if (!win::DeviceIoControl(dev->handle, win::IOCTL_SCSI_GET_ADDRESS, addr, sizeof addr, addr,
                              sizeof addr, &returned, nullptr)) {
        if (log_level >= LOG_DETAIL)
            log_printf("failed to capture scsi addr (%d)\n", static_cast<int>(win::GetLastError()));
        return 0;
    }
    // The copy has to come before identify_test, because pass_through reads path, target and LUN
    // from this field.
    std::memcpy(&dev->scsi_addr, addr, sizeof addr);
    return identify_test(dev);
}
