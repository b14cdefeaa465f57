/*
 * Gives the byte offsets of an NVMe command sent through the RST driver, and the field tables that
 * print such a request and the replies to firmware requests. One buffer serves both directions:
 * the submission entry and the data area's description sit ahead of the data, and the completion
 * has its own place between them. Offsets count from the start of the buffer, SRB header included.
 * The tables hold no values, only where to find them and how to print them.
 */
#pragma once
// The Intel RST "IntelNvm" NVMe pass-through (IOCTL_SCSI_MINIPORT) in its 32-bit
// layout: SRB_IO_CONTROL, the drive's address, the submission entry, the completion
// (unaligned, after one byte), the data area's offset and length, then the data.
#include <array>
#include <cstdint>

#include "yadl/windows/win_field.h"
#include "yadl/windows/win_srb_layout.h"

// First byte after the 28-byte SRB header; the version and address bytes sit at the same offsets
// as in the "IntelFw " request.
constexpr uint32_t IRST_VERSION = 28;
constexpr uint32_t IRST_PATH_ID = 29;
constexpr uint32_t IRST_TARGET_ID = 30;
constexpr uint32_t IRST_LUN = 31;
// 64 bytes, from 32 up to 96.
constexpr uint32_t IRST_CMD = 32; // 16 dwords
constexpr uint32_t IRST_CMD_DW0 = IRST_CMD + 0;
constexpr uint32_t IRST_CMD_DW1 = IRST_CMD + 4;
// Dword n lies at 32 + 4 * n, so dword 10 is at 72 and dword 15, the last, at 92.
constexpr uint32_t IRST_CMD_DW10 = IRST_CMD + 40;
// The command ends at 96 and one byte follows, so the 16 completion bytes run from 97 to 112. They
// have to be copied out bytewise, since a dword read through a cast pointer would be misaligned.
constexpr uint32_t IRST_COMPLETION = 97; // four dwords, not aligned
constexpr uint32_t IRST_DATA_BUFFER_OFFS = 116;
constexpr uint32_t IRST_DATA_BUFFER_LEN = 120;
// The data do not follow the length field directly: that field ends at 124, which leaves 40 bytes
// before the data.
constexpr uint32_t IRST_DATA = 164;

constexpr uint32_t IRST_NVM_CONTROL_CODE = 0xF0002808u;

// Command dwords 2 to 9 have no row, so the log leaves them out. The data area's length and offset
// print in decimal, the other numbers in hex, and the signature as eight characters of text.
constexpr auto IRST_PASSTHRU_FIELDS = std::to_array<win_field>({
    {"passthru->srb_io_ctrl.HeaderLength: ", SRB_HEADER_LENGTH, 4, win_field::HEX},
    {"passthru->srb_io_ctrl.Signature:    ", SRB_SIGNATURE, 8, win_field::TEXT},
    {"passthru->srb_io_ctrl.Timeout:      ", SRB_TIMEOUT, 4, win_field::HEX},
    {"passthru->srb_io_ctrl.ControlCode:  ", SRB_CONTROL_CODE, 4, win_field::HEX},
    {"passthru->srb_io_ctrl.ReturnCode:   ", SRB_RETURN_CODE, 4, win_field::HEX},
    {"passthru->srb_io_ctrl.Length:       ", SRB_LENGTH, 4, win_field::HEX},
    {"passthru->version:                  ", IRST_VERSION, 1, win_field::HEX},
    {"passthru->path_id:                  ", IRST_PATH_ID, 1, win_field::HEX},
    {"passthru->target_id:                ", IRST_TARGET_ID, 1, win_field::HEX},
    {"passthru->lun:                      ", IRST_LUN, 1, win_field::HEX},
    {"passthru->cmd.dw0:                  ", IRST_CMD_DW0, 4, win_field::HEX},
    {"passthru->cmd.dw1:                  ", IRST_CMD_DW1, 4, win_field::HEX},
    {"passthru->cmd.dw10:                 ", IRST_CMD_DW10 + 0, 4, win_field::HEX},
    {"passthru->cmd.dw11:                 ", IRST_CMD_DW10 + 4, 4, win_field::HEX},
    {"passthru->cmd.dw12:                 ", IRST_CMD_DW10 + 8, 4, win_field::HEX},
    {"passthru->cmd.dw13:                 ", IRST_CMD_DW10 + 12, 4, win_field::HEX},
    {"passthru->cmd.dw14:                 ", IRST_CMD_DW10 + 16, 4, win_field::HEX},
    {"passthru->cmd.dw15:                 ", IRST_CMD_DW10 + 20, 4, win_field::HEX},
    {"passthru->data_buffer_len:          ", IRST_DATA_BUFFER_LEN, 4, win_field::DEC},
    {"passthru->data_buffer_offs:         ", IRST_DATA_BUFFER_OFFS, 4, win_field::DEC},
});

// The reply header of the firmware requests, as the RST carriers log it.
constexpr auto IRST_DOWNLOAD_REPLY_FIELDS = std::to_array<win_field>({
    {"fwbuf->srb_io_ctrl.HeaderLength:     ", SRB_HEADER_LENGTH, 4, win_field::HEX},
    {"fwbuf->srb_io_ctrl.Signature:        ", SRB_SIGNATURE, 8, win_field::TEXT},
    {"fwbuf->srb_io_ctrl.Timeout:          ", SRB_TIMEOUT, 4, win_field::HEX},
    {"fwbuf->srb_io_ctrl.ControlCode:      ", SRB_CONTROL_CODE, 4, win_field::HEX},
    {"fwbuf->srb_io_ctrl.ReturnCode:       ", SRB_RETURN_CODE, 4, win_field::HEX},
});
// The same five SRB fields as the download reply under shorter labels; the header's Length is left
// out of both.
constexpr auto IRST_ACTIVATE_REPLY_FIELDS = std::to_array<win_field>({
    {"srb->HeaderLength:             ", SRB_HEADER_LENGTH, 4, win_field::HEX},
    {"srb->Signature:                ", SRB_SIGNATURE, 8, win_field::TEXT},
    {"srb->Timeout:                  ", SRB_TIMEOUT, 4, win_field::HEX},
    {"srb->ControlCode:              ", SRB_CONTROL_CODE, 4, win_field::HEX},
    {"srb->ReturnCode:               ", SRB_RETURN_CODE, 4, win_field::HEX},
});
