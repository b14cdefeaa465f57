#pragma once
// The Windows firmware requests shared by several transports: the active slot of the
// storage firmware interface, and the "FIRMWARE" miniport request (SRB_IO_CONTROL,
// FIRMWARE_REQUEST_BLOCK and the firmware structure) that the NVMe and SCSI
// transports send with IOCTL_SCSI_MINIPORT.
#include <cstdint>

#include "common/error.h"
#include "win/types.h"
#include "yadl/windows/win_request.h"
#include "yadl/windows/win_srb_layout.h"

// IOCTL_STORAGE_FIRMWARE_GET_INFO on `handle`: 0 with the active slot, 1 with error
// family 4 (the system's last error) otherwise.
int win_fw_get_active_slot(error_record* err, win::HANDLE handle, uint8_t* slot);

// The miniport firmware requests (64 bytes, and 76 + chunk length bytes), with their
// debug field lines and dump. Empty when the request cannot be allocated.
win_request win_fw_build_miniport_activate(uint32_t timeout_s, uint8_t slot);
win_request win_fw_build_miniport_download(uint32_t timeout_s, uint64_t offset, const void* chunk,
                                           uint32_t chunk_len);

// Firmware request return codes (FIRMWARE_STATUS_*).
constexpr uint32_t WIN_FW_STATUS_SUCCESS = 0x00;
constexpr uint32_t WIN_FW_STATUS_POWER_CYCLE_REQUIRED = 0x20;
// A readable name of a firmware request return code, "unknown" for others.
const char* win_fw_status_name(uint32_t code);

// Fills the header of a request whose size is already fixed: Length counts what
// follows the header.
inline void win_srb_fill_header(win_request& r, const char (&signature)[SRB_SIGNATURE_SIZE + 1],
                                uint32_t timeout_s, uint32_t control_code) {
    r.put32(SRB_HEADER_LENGTH, SRB_SIZE);
    r.put_bytes(SRB_SIGNATURE, signature, SRB_SIGNATURE_SIZE);
    r.put32(SRB_TIMEOUT, timeout_s);
    r.put32(SRB_CONTROL_CODE, control_code);
    r.put32(SRB_LENGTH, r.size() - SRB_SIZE);
}

// SRB_IO_CONTROL.ReturnCode of a sent request: the driver's verdict, which
// DeviceIoControl's own result does not carry.
inline uint32_t win_srb_return_code(const win_request& r) {
    return r.get32(SRB_RETURN_CODE);
}

// What a sent SRB_IO_CONTROL request reports in its caller's words: the record's
// message when the call itself fails (with a line logged at LOG_DETAIL first, or none),
// and, for a ReturnCode the driver refused with, the message around the code and its
// name: before, the code (hex with "h", or decimal), " (name)", after.
struct win_srb_texts {
    const char* call_failed;
    const char* call_failed_line;
    const char* refused_before;
    bool refused_in_hex;
    const char* refused_after;
};

// Sends an SRB_IO_CONTROL request with IOCTL_SCSI_MINIPORT and reads the driver's
// verdict from its ReturnCode: the call succeeds even when the driver refused the
// request. 0 accepted; an activation the driver took but whose firmware runs only
// after a power cycle fails with family 6 and YADL_ACTIVATION_PENDING; else family 4
// with the system error or the ReturnCode, reported at `at`.
int win_fw_send_srb(error_record* err, const win_site& at, win::HANDLE handle, win_request& request,
                    const win_srb_texts& texts, bool activate);

// A "FIRMWARE" miniport request through win_fw_send_srb, in the miniport's words.
int win_fw_send_miniport(error_record* err, const win_site& at, win::HANDLE handle,
                         win_request& request, bool activate);
