#include "yadl/windows/yadl_nvme_windows_rste.h"

#include <cstdio>

#include "common/log.h"
#include "win/win.h"
#include "yadl/windows/rste_layout.h"
#include "yadl/windows/win_fw_common.h"

namespace {
constexpr const char* kv_source = "yadl/windows/yadl_nvme_windows_rste";

void log_dword(const char* label, uint32_t v) {
    log_printf("%s%08xh\n", label, static_cast<unsigned>(v));
}

} // namespace

void xlate_yadl_nvme_cmd_to_rste_cmd(const yadl_nvme_cmd* cmd, uint32_t disk_id, win_request* out,
                                     uint64_t* size) {
    *size = uint64_t{RSTE_DATA} + cmd->data_len;
    win_request r(*size);
    if (!r.ok()) {
        *out = win_request();
        return;
    }
    win_srb_fill_header(r, "NvmeRAID", seconds_up(cmd->timeout_ms), RSTE_PASSTHROUGH_CONTROL_CODE);
    // The driver takes the drive's disk id where the answer's return code comes back.
    r.put32(SRB_RETURN_CODE, disk_id);
    r.put32(RSTE_NVME_CMD + 0, cmd->cdw0);
    r.put32(RSTE_NVME_CMD + 4, cmd->nsid);
    const uint32_t dw10_15[6] = {cmd->cdw10, cmd->cdw11, cmd->cdw12,
                                 cmd->cdw13, cmd->cdw14, cmd->cdw15};
    for (uint32_t i = 0; i < 6; ++i)
        r.put32(RSTE_NVME_CMD + 40 + 4 * i, dw10_15[i]);
    r.put32(RSTE_DIRECTION, cmd->direction);
    r.put32(RSTE_QUEUE_ID, cmd->queue);
    r.put32(RSTE_DATA_BUFFER_LEN, cmd->data_len);
    r.put32(RSTE_META_DATA_LEN, 0);
    r.put32(RSTE_RETURN_BUFFER_LEN, r.size());
    if (cmd->data != nullptr)
        r.put_bytes(RSTE_DATA, cmd->data, cmd->data_len);
    *out = std::move(r);
}

int yadl_nvme_windows_rste_execute(error_record* err, yadl_dev* dev, yadl_nvme_cmd* cmd) {
    win_request r;
    uint64_t size = 0;
    // An empty request after this call means the allocation failed; nothing has been sent yet.
    xlate_yadl_nvme_cmd_to_rste_cmd(cmd, dev->rste.disk_id, &r, &size);
    if (!r.ok())
        return report_no_buffer(err, WIN_SITE, size);
    if (log_level >= LOG_DEBUG) {
        log_printf("rste cmd out\n");
        win_log_fields(r, RSTE_CMD_OUT_FIELDS);
        log_dword("pt_ioctl->NVMeCmd[0]:             ", r.get32(RSTE_NVME_CMD + 0));
        log_dword("pt_ioctl->NVMeCmd[1]:             ", r.get32(RSTE_NVME_CMD + 4));
        // The index is the command's own dword number, so 4 * i lands on the places the builder
        // filled.
        for (uint32_t i = 10; i <= 15; ++i) {
            char label[48];
            std::snprintf(label, sizeof label, "pt_ioctl->NVMeCmd[%u]:%*s", i, 12, "");
            log_dword(label, r.get32(RSTE_NVME_CMD + 4 * i));
        }
    }
    const int failed =
        win_ioctl(err, WIN_SITE, dev->handle, win::IOCTL_SCSI_MINIPORT, r.data(), r.size(),
                  r.data(), r.size(), "error executing rste passthrough DeviceIoControl");
    // The whole completion entry comes back; the driver hands the data area back in
    // every direction and says how much it holds, which is not trusted beyond the
    // caller's buffer.
    nvme_reply_take(r, cmd,
                    {.completion = RSTE_CPL_ENTRY,
                     .completion_dwords = 4,
                     .data = RSTE_DATA,
                     .data_len = r.get32(RSTE_DATA_BUFFER_LEN),
                     .data_any_direction = true});
    if (log_level >= LOG_DEBUG) {
        log_printf("rste command result\n");
        log_printf("pt_ioctl->SrbIoCtrl.ReturnCode: %xh\n",
                   static_cast<unsigned>(win_srb_return_code(r)));
        // A completion entry is four dwords, 16 bytes, and is logged even when the ioctl failed.
        for (uint32_t i = 0; i < 4; ++i) {
            char label[48];
            std::snprintf(label, sizeof label, "pt_ioctl->CplEntry[%u]:%*s", i, 10, "");
            log_dword(label, r.get32(RSTE_CPL_ENTRY + 4 * i));
        }
    }
    if (failed)
        return 1;
    return error_clear(err);
}
