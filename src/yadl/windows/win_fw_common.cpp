#include "yadl/windows/win_fw_common.h"

#include "yadl/yadl_command.h"

#include "common/log.h"
#include "win/win.h"
#include "yadl/windows/win_fw_miniport_layout.h"

namespace {
constexpr const char* kv_source = "yadl/windows/win_fw_common";

// STORAGE_HW_FIRMWARE_INFO_QUERY in, STORAGE_HW_FIRMWARE_INFO with one slot entry out.
constexpr uint32_t INFO_QUERY_SIZE = 16;
constexpr uint32_t INFO_SIZE = 56;
// One byte, behind two dwords (Version, Size), a flag byte and the slot count: 4 + 4 + 1 + 1 = 10.
constexpr uint32_t INFO_ACTIVE_SLOT = 10;

constexpr uint32_t MINIPORT_FIRMWARE_CONTROL_CODE = 0x1B0780u;
constexpr uint32_t FUNCTION_DOWNLOAD = 2;
constexpr uint32_t FUNCTION_ACTIVATE = 3;
constexpr uint32_t FLAG_CONTROLLER = 1;
constexpr uint32_t DUMP_MAX = 4096;

// Needs a request that already has its final size, since both lengths are derived from r.size().
// The 64-byte activation gets Length 64 - 28 = 36 and DataBufferLength 64 - 52 = 12; a download
// with a 4096-byte chunk (4172 bytes) gets 4144 and 4120.
void fill_header(win_request& r, uint32_t timeout_s, uint32_t function) {
    win_srb_fill_header(r, "FIRMWARE", timeout_s, MINIPORT_FIRMWARE_CONTROL_CODE);
    r.put32(FWM_FRB_VERSION, 1);
    r.put32(FWM_FRB_SIZE, FWM_FRB_BLOCK_SIZE);
    r.put32(FWM_FRB_FUNCTION, function);
    r.put32(FWM_FRB_FLAGS, FLAG_CONTROLLER);
    // Counts from the start of the whole buffer, SRB header included, not from the request block.
    r.put32(FWM_FRB_DATA_OFFSET, FWM_FW);
    r.put32(FWM_FRB_DATA_LENGTH, r.size() - FWM_FW);
}

// A download with a 4096-byte chunk is 4172 bytes long, so the dump stops 76 bytes before its end.
void log_dump(const win_request& r) {
    log_hex_dump("beginning of output scsi miniport", r.data(), dump_len(r.size(), DUMP_MAX));
}

} // namespace

int win_fw_get_active_slot(error_record* err, win::HANDLE handle, uint8_t* slot) {
    win_request query(INFO_QUERY_SIZE);
    win_request info(INFO_SIZE);
    if (!query.ok() || !info.ok())
        return ERROR_SET(err, ERROR_CODE_GENERAL, 0,
                         "could not alloc request buffers to capture active slot");
    // Both fields hold the structure's size, INFO_QUERY_SIZE; the two dwords behind them stay
    // zero.
    query.put32(0, 16); // Version
    query.put32(4, 16); // Size
    // DeviceIoControl requires a place for the byte count when it gets no OVERLAPPED.
    win::DWORD returned = 0;
    if (!win::DeviceIoControl(handle, win::IOCTL_STORAGE_FIRMWARE_GET_INFO, query.data(),
                              query.size(), info.data(), info.size(), &returned, nullptr)) {
        // The record's message carries the system error itself, so this one call
        // formats its own record.
        const win::DWORD last = win::GetLastError();
        return ERROR_SET(err, ERROR_CODE_OS, last, "IOCTL_STORAGE_FIRMWARE_GET_INFO return code %d",
                         static_cast<int>(last));
    }
    *slot = info.get8(INFO_ACTIVE_SLOT);
    // The caller's slot is written on this path alone; after an error it keeps its former value.
    return error_clear(err);
}

win_request win_fw_build_miniport_activate(uint32_t timeout_s, uint8_t slot) {
    win_request r(FWM_ACTIVATE_SIZE);
    // Leaves before fill_header, whose length subtractions would wrap on an empty request of size
    // 0.
    if (!r.ok())
        return r;
    fill_header(r, timeout_s, FUNCTION_ACTIVATE);
    r.put32(FWM_ACT_VERSION, 1);
    r.put32(FWM_ACT_SIZE, FWM_ACT_STRUCT_SIZE);
    r.put8(FWM_ACT_SLOT, slot);
    // Logged before sending, so the ReturnCode line shows the zero the buffer was created with.
    if (log_level >= LOG_DEBUG) {
        win_log_fields(r, FWM_HEADER_FIELDS);
        win_log_fields(r, FWM_ACTIVATE_FIELDS);
        log_dump(r);
    }
    return r;
}

win_request win_fw_build_miniport_download(uint32_t timeout_s, uint64_t offset, const void* chunk,
                                           uint32_t chunk_len) {
    // The sum is made in 64 bits: in 32 bits a chunk length of FFFFFFFFh plus 76 would wrap to 75
    // and give a tiny buffer, while here win_request sees the true size and stays empty.
    win_request r(uint64_t{FWM_DOWNLOAD_HEADER_SIZE} + chunk_len);
    if (!r.ok())
        return r;
    fill_header(r, timeout_s, FUNCTION_DOWNLOAD);
    r.put32(FWM_DL_VERSION, 1);
    r.put32(FWM_DL_SIZE, FWM_DL_STRUCT_SIZE);
    r.put64(FWM_DL_OFFSET, offset);
    // Counts the chunk alone, unlike DataBufferLength in the block, which also covers this 24-byte
    // structure.
    r.put64(FWM_DL_BUFFER_SIZE, chunk_len);
    // Without a chunk the image area stays zero, but the lengths still count chunk_len bytes.
    if (chunk != nullptr)
        r.put_bytes(FWM_DOWNLOAD_HEADER_SIZE, chunk, chunk_len);
    if (log_level >= LOG_DEBUG) {
        win_log_fields(r, FWM_HEADER_FIELDS);
        win_log_fields(r, FWM_DOWNLOAD_FIELDS);
        log_dump(r);
    }
    return r;
}

// Returns string literals, never null, so the result can go straight to a "%s".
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

int win_fw_send_srb(error_record* err, const win_site& at, win::HANDLE handle, win_request& request,
                    const win_srb_texts& texts, bool activate) {
    // A failed call is settled before ReturnCode is read: the field may still hold the zero it was
    // built with, which would pass for success.
    if (win_ioctl(err, at, handle, win::IOCTL_SCSI_MINIPORT, request.data(), request.size(),
                  request.data(), request.size(), texts.call_failed)) {
        // Logging here cannot disturb the reported system error, because win_ioctl has already
        // stored it in the record.
        if (texts.call_failed_line && log_level >= LOG_DETAIL)
            log_printf("%s", texts.call_failed_line);
        return 1;
    }
    const uint32_t rc = win_srb_return_code(request);
    // The driver took the image, and the drive runs it only after a power cycle: not a
    // success, since the old firmware still runs, and not a refusal either.
    if (activate && rc == WIN_FW_STATUS_POWER_CYCLE_REQUIRED)
        return error_set(err, ERROR_CODE_DEVICE, YADL_ACTIVATION_PENDING, at.source, at.function,
                         at.line,
                         "firmware activation accepted, the new firmware runs after a power "
                         "cycle: ReturnCode %xh (%s)",
                         rc, win_fw_status_name(rc));
    // A download answered with 20h also lands here, since only an activation may be pending. The
    // code prints as "20h (power cycle required)" in hex or "32 (power cycle required)" in
    // decimal.
    if (rc != WIN_FW_STATUS_SUCCESS) {
        if (texts.refused_in_hex)
            return error_set(err, ERROR_CODE_OS, rc, at.source, at.function, at.line,
                             "%s%xh (%s)%s", texts.refused_before, rc, win_fw_status_name(rc),
                             texts.refused_after);
        return error_set(err, ERROR_CODE_OS, rc, at.source, at.function, at.line, "%s%u (%s)%s",
                         texts.refused_before, rc, win_fw_status_name(rc), texts.refused_after);
    }
    return error_clear(err);
}

// `activate` must match the builder used: it selects the message and also decides whether 20h
// counts as a pending activation.
int win_fw_send_miniport(error_record* err, const win_site& at, win::HANDLE handle,
                         win_request& request, bool activate) {
    const win_srb_texts texts = {
        .call_failed = "error executing scsi miniport protocol DeviceIoControl",
        .call_failed_line = nullptr,
        .refused_before = activate ? "scsi miniport firmware activate failed: ReturnCode "
                                   : "scsi miniport firmware download failed: ReturnCode ",
        .refused_in_hex = true,
        .refused_after = "",
    };
    return win_fw_send_srb(err, at, handle, request, texts, activate);
}
