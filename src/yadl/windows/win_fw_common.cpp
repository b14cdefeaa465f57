#include "yadl/windows/win_fw_common.h"

#include <cinttypes>

#include "common/log.h"
#include "win/win.h"

namespace {
constexpr const char* kv_source = "yadl/windows/win_fw_common";

// STORAGE_HW_FIRMWARE_INFO_QUERY in, STORAGE_HW_FIRMWARE_INFO with one slot entry out.
constexpr uint32_t INFO_QUERY_SIZE = 16;
constexpr uint32_t INFO_SIZE = 56;
constexpr uint32_t INFO_ACTIVE_SLOT = 10;

// SRB_IO_CONTROL, FIRMWARE_REQUEST_BLOCK, then the firmware structure.
constexpr uint32_t SRB_SIZE = 28;
constexpr uint32_t SRB_RETURN_CODE = 20;
constexpr uint32_t FRB = 28;
constexpr uint32_t FW = 52;
constexpr uint32_t MINIPORT_FIRMWARE_CONTROL_CODE = 0x1B0780u;
constexpr uint32_t FUNCTION_DOWNLOAD = 2;
constexpr uint32_t FUNCTION_ACTIVATE = 3;
constexpr uint32_t FLAG_CONTROLLER = 1;
constexpr uint32_t ACTIVATE_SIZE = FW + 12;
constexpr uint32_t DOWNLOAD_HEADER_SIZE = FW + 24;

void fill_header(win_request& r, uint32_t timeout_s, uint32_t function) {
    r.put32(0, SRB_SIZE);
    r.put_bytes(4, "FIRMWARE", 8);
    r.put32(12, timeout_s);
    r.put32(16, MINIPORT_FIRMWARE_CONTROL_CODE);
    r.put32(24, r.size() - SRB_SIZE);
    r.put32(FRB + 0, 1);
    r.put32(FRB + 4, 24);
    r.put32(FRB + 8, function);
    r.put32(FRB + 12, FLAG_CONTROLLER);
    r.put32(FRB + 16, FW);
    r.put32(FRB + 20, r.size() - FW);
}

void log_header(const win_request& r) {
    log_printf("srb->HeaderLength:       %xh\n", r.get32(0));
    log_printf("srb->Signature:          %.8s\n", reinterpret_cast<const char*>(r.data() + 4));
    log_printf("srb->Timeout:            %u\n", r.get32(12));
    log_printf("srb->ControlCode:        %xh\n", r.get32(16));
    log_printf("srb->ReturnCode:         %xh\n", r.get32(20));
    log_printf("srb->Length:             %xh\n", r.get32(24));
    log_printf("fwreq->Version:          %xh\n", r.get32(FRB + 0));
    log_printf("fwreq->Size:             %xh\n", r.get32(FRB + 4));
    log_printf("fwreq->Function:         %xh\n", r.get32(FRB + 8));
    log_printf("fwreq->Flags:            %xh\n", r.get32(FRB + 12));
    log_printf("fwreq->DataBufferOffset: %xh\n", r.get32(FRB + 16));
    log_printf("fwreq->DataBufferLength: %xh\n", r.get32(FRB + 20));
}

void log_dump(const win_request& r) {
    log_hex_dump("beginning of output scsi miniport", r.data(), r.size() < 4096 ? r.size() : 4096);
}

} // namespace

int win_fw_get_active_slot(error_record* err, win::HANDLE handle, uint8_t* slot) {
    win_request query(INFO_QUERY_SIZE);
    win_request info(INFO_SIZE);
    if (!query.ok() || !info.ok())
        return ERROR_SET(err, ERROR_CODE_GENERAL, 0,
                         "could not alloc request buffers to capture active slot");
    query.put32(0, 16); // Version
    query.put32(4, 16); // Size
    win::DWORD returned = 0;
    if (!win::DeviceIoControl(handle, win::IOCTL_STORAGE_FIRMWARE_GET_INFO, query.data(),
                              query.size(), info.data(), info.size(), &returned, nullptr)) {
        const win::DWORD last = win::GetLastError();
        return ERROR_SET(err, ERROR_CODE_OS, last, "IOCTL_STORAGE_FIRMWARE_GET_INFO return code %d",
                         static_cast<int>(last));
    }
    *slot = info.get8(INFO_ACTIVE_SLOT);
    return error_clear(err);
}

win_request win_fw_build_miniport_activate(uint32_t timeout_s, uint8_t slot) {
    win_request r(ACTIVATE_SIZE);
    if (!r.ok())
        return r;
    fill_header(r, timeout_s, FUNCTION_ACTIVATE);
    r.put32(FW + 0, 1);  // STORAGE_FIRMWARE_ACTIVATE.Version
    r.put32(FW + 4, 12); // .Size
    r.put8(FW + 8, slot);
    if (log_level >= LOG_DEBUG) {
        log_header(r);
        log_printf("fwact->Version:          %xh\n", r.get32(FW + 0));
        log_printf("fwact->Size:             %xh\n", r.get32(FW + 4));
        log_printf("fwact->SlotToActivate:   %xh\n", r.get8(FW + 8));
        log_dump(r);
    }
    return r;
}

win_request win_fw_build_miniport_download(uint32_t timeout_s, uint64_t offset, const void* chunk,
                                           uint32_t chunk_len) {
    win_request r(uint64_t{DOWNLOAD_HEADER_SIZE} + chunk_len);
    if (!r.ok())
        return r;
    fill_header(r, timeout_s, FUNCTION_DOWNLOAD);
    r.put32(FW + 0, 1);  // STORAGE_FIRMWARE_DOWNLOAD.Version
    r.put32(FW + 4, 24); // .Size
    r.put64(FW + 8, offset);
    r.put64(FW + 16, chunk_len);
    if (chunk != nullptr)
        r.put_bytes(DOWNLOAD_HEADER_SIZE, chunk, chunk_len);
    if (log_level >= LOG_DEBUG) {
        log_header(r);
        log_printf("fwdl->Version:           %xh\n", r.get32(FW + 0));
        log_printf("fwdl->Size:              %xh\n", r.get32(FW + 4));
        log_printf("fwdl->Offset:            %" PRIx64 "h (bytes)\n", offset);
        log_printf("fwdl->Offset:            %" PRIx64 "h (dwords)\n", offset / 4);
        log_printf("fwdl->BufferSize:        %" PRIx64 "h\n", r.get64(FW + 16));
        log_dump(r);
    }
    return r;
}

uint32_t win_fw_srb_return_code(const win_request& request) {
    return request.get32(SRB_RETURN_CODE);
}

const char* win_fw_status_name(uint32_t code) {
    switch (code) {
    case 0x00:
        return "success";
    case 0x01:
        return "error";
    case 0x02:
        return "illegal request";
    case 0x03:
        return "invalid parameter";
    case 0x04:
        return "input buffer too big";
    case 0x05:
        return "output buffer too small";
    case 0x06:
        return "invalid slot";
    case 0x07:
        return "invalid image";
    case 0x10:
        return "controller error";
    case 0x20:
        return "power cycle required";
    case 0x40:
        return "device error";
    case 0x80:
        return "interface crc error";
    case 0x81:
        return "uncorrectable data error";
    case 0x82:
        return "media change";
    case 0x83:
        return "id not found";
    case 0x84:
        return "media change request";
    case 0x85:
        return "command abort";
    case 0x86:
        return "end of media";
    case 0x87:
        return "illegal length";
    default:
        return "unknown";
    }
}

int win_fw_send_miniport(error_record* err, const char* source, const char* function,
                         win::HANDLE handle, win_request& request, bool activate) {
    win::DWORD returned = 0;
    if (!win::DeviceIoControl(handle, win::IOCTL_SCSI_MINIPORT, request.data(), request.size(),
                              request.data(), request.size(), &returned, nullptr))
        return error_set(err, ERROR_CODE_OS, win::GetLastError(), source, function, __LINE__,
                         "error executing scsi miniport protocol DeviceIoControl");
    const uint32_t rc = win_fw_srb_return_code(request);
    const bool accepted =
        rc == WIN_FW_STATUS_SUCCESS || (activate && rc == WIN_FW_STATUS_POWER_CYCLE_REQUIRED);
    if (!accepted)
        return error_set(err, ERROR_CODE_OS, rc, source, function, __LINE__,
                         "scsi miniport firmware %s failed: ReturnCode %xh (%s)",
                         activate ? "activate" : "download", rc, win_fw_status_name(rc));
    return error_clear(err);
}
