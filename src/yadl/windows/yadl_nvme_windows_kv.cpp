#include "yadl/windows/yadl_nvme_windows_kv.h"

#include "common/log.h"
#include "win/win.h"
#include "yadl/windows/kv_nvme_layout.h"
#include "yadl/windows/win_fw_common.h"
#include "yadl/windows/win_request.h"

namespace {
constexpr const char* kv_source = "yadl/windows/yadl_nvme_windows_kv";

constexpr uint32_t DUMP_MAX = 4096;
// The request dump covers the fixed part and the first data byte, as the driver's own
// tools show it; a request without data has no such byte and shows less.
constexpr uint32_t REQUEST_DUMP = KV_NVME_DATA + 1;

// Expects a request built by the execute function below: its size is at least KV_NVME_DATA, so the
// subtraction cannot go below zero. The direction is read back from the request itself.
void log_request(const win_request& r) {
    log_printf("data_buffer_sz: %u\n", static_cast<unsigned>(r.size() - KV_NVME_DATA));
    win_log_fields(r, KV_NVME_HEADER_FIELDS);
    for (uint32_t i = 0; i < KV_NVME_CMD_DWORDS; ++i)
        log_printf("NVMeCmd[%u]: %xh\n", static_cast<unsigned>(i),
                   static_cast<unsigned>(r.get32(KV_NVME_CMD + 4 * i)));
    win_log_fields(r, KV_NVME_TRANSFER_FIELDS);
    log_hex_dump("wcmd", r.data(), dump_len(r.size(), REQUEST_DUMP));
    if (r.get32(KV_NVME_DIRECTION) != DIR_NONE)
        log_hex_dump("beginning of data buffer", r.data() + KV_NVME_DATA,
                     dump_len(r.size() - KV_NVME_DATA, DUMP_MAX));
}

} // namespace

int yadl_nvme_windows_kv_execute(error_record* err, yadl_dev* dev, yadl_nvme_cmd* cmd) {
    const win_site at{kv_source, "yadl_nvme_windows_kv_execute", __LINE__};
    const uint64_t size = uint64_t{KV_NVME_DATA} + cmd->data_len;
    win_request r(size);
    if (!r.ok())
        return report_no_buffer(err, at, size);
    // The port expires a request whose SRB time-out is 0 at once, so the command's own
    // time-out goes with it, rounded up to whole seconds.
    win_srb_fill_header(r, "NvmeMini", seconds_up(cmd->timeout_ms), KV_NVME_CONTROL_CODE);
    // The whole dword 0, command identifier bits included.
    r.put32(KV_NVME_CMD + 0, cmd->cdw0);
    r.put32(KV_NVME_CMD + 4, cmd->nsid);
    const uint32_t dw10_15[6] = {cmd->cdw10, cmd->cdw11, cmd->cdw12,
                                 cmd->cdw13, cmd->cdw14, cmd->cdw15};
    for (uint32_t i = 0; i < 6; ++i)
        r.put32(KV_NVME_CMD + 40 + 4 * i, dw10_15[i]);
    r.put32(KV_NVME_DIRECTION, cmd->direction);
    r.put32(KV_NVME_QUEUE_ID, cmd->queue);
    const bool to_device = cmd->direction == DIR_TO_DEVICE;
    r.put32(KV_NVME_DATA_BUFFER_LEN, to_device ? cmd->data_len : 0);
    r.put32(KV_NVME_META_DATA_LEN, 0);
    r.put32(KV_NVME_RETURN_BUFFER_LEN, r.size());
    if (to_device && cmd->data != nullptr)
        r.put_bytes(KV_NVME_DATA, cmd->data, cmd->data_len);
    if (log_level >= LOG_DEBUG)
        log_request(r);

    const int failed =
        win_ioctl(err, at, dev->handle, win::IOCTL_SCSI_MINIPORT, r.data(), r.size(), r.data(),
                  r.size(), "error executing scsi miniport DeviceIoControl");
    if (log_level >= LOG_DEBUG) {
        log_hex_dump("wcmd", r.data(), dump_len(r.size(), REQUEST_DUMP));
        if (cmd->direction == DIR_FROM_DEVICE)
            log_hex_dump("beginning of data buffer", r.data() + KV_NVME_DATA,
                         dump_len(r.size() - KV_NVME_DATA, DUMP_MAX));
    }
    // The driver writes completion dword 0 over the command's dword 0; the data stand at
    // their fixed place.
    nvme_reply_take(r, cmd,
                    {.completion = KV_NVME_CMD,
                     .completion_dwords = 1,
                     .data = KV_NVME_DATA,
                     .data_len = cmd->data_len,
                     .data_any_direction = false});
    const uint32_t rc = win_srb_return_code(r);
    if (failed)
        return 1;
    if (rc != 0)
        return error_set(err, ERROR_CODE_OS, rc, at.source, at.function, __LINE__,
                         "NVMe passthrough return code %xh", static_cast<unsigned>(rc));
    return error_clear(err);
}

// Skips the Adaptec RAID driver without sending it anything.
int yadl_nvme_windows_kv_probe(yadl_dev* dev) {
    if (dev->conn.driver == ADAPTEC_RAID) {
        if (log_level >= LOG_DETAIL)
            log_printf("skip nvme windows probe on adaptec raid driver\n");
        return 0;
    }
    return nvme_identify_probe(dev, yadl_nvme_windows_kv_execute, "nvme windows identify failed\n",
                               "nvme windows identify buffer all zeroes\n");
}
