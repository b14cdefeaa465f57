#pragma once
// SRB_IO_CONTROL, the header in front of every IOCTL_SCSI_MINIPORT request: the
// signature names the request family, ReturnCode carries the driver's verdict.
#include <cstdint>

#include "yadl/windows/win_request.h"

constexpr uint32_t SRB_HEADER_LENGTH = 0;
constexpr uint32_t SRB_SIGNATURE = 4;
constexpr uint32_t SRB_SIGNATURE_SIZE = 8;
constexpr uint32_t SRB_TIMEOUT = 12;
constexpr uint32_t SRB_CONTROL_CODE = 16;
constexpr uint32_t SRB_RETURN_CODE = 20;
constexpr uint32_t SRB_LENGTH = 24;
constexpr uint32_t SRB_SIZE = 28;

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
