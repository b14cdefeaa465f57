/*
 * Fixes where each part of a firmware miniport request sits, so that the builders can write it
 * field by field and the debug log can read it back from the same constants. The buffer holds the
 * 28-byte SRB header, the 24-byte request block and, from offset 52, one of two firmware
 * structures that share that place. The field tables pair labels with these offsets: the header
 * table serves both requests, and one of the other two follows it.
 */
#pragma once
// The "FIRMWARE" miniport request (IOCTL_SCSI_MINIPORT) in its 32-bit layout:
// SRB_IO_CONTROL, FIRMWARE_REQUEST_BLOCK, then STORAGE_FIRMWARE_ACTIVATE or
// STORAGE_FIRMWARE_DOWNLOAD with the chunk behind it.
#include <array>
#include <cstdint>

#include "yadl/windows/win_field.h"
#include "yadl/windows/win_srb_layout.h"

constexpr uint32_t FWM_FRB_VERSION = 28;
constexpr uint32_t FWM_FRB_SIZE = 32;
constexpr uint32_t FWM_FRB_FUNCTION = 36;
constexpr uint32_t FWM_FRB_FLAGS = 40;
constexpr uint32_t FWM_FRB_DATA_OFFSET = 44;
constexpr uint32_t FWM_FRB_DATA_LENGTH = 48;
// Six dwords, so the block ends at 28 + 24 = 52, where FWM_FW starts.
constexpr uint32_t FWM_FRB_BLOCK_SIZE = 24;
constexpr uint32_t FWM_FW = 52; // the firmware structure
// STORAGE_FIRMWARE_ACTIVATE
constexpr uint32_t FWM_ACT_VERSION = FWM_FW + 0;
constexpr uint32_t FWM_ACT_SIZE = FWM_FW + 4;
constexpr uint32_t FWM_ACT_SLOT = FWM_FW + 8;
// Two dwords and the slot byte, padded with three bytes to a multiple of 4.
constexpr uint32_t FWM_ACT_STRUCT_SIZE = 12;
constexpr uint32_t FWM_ACTIVATE_SIZE = FWM_FW + FWM_ACT_STRUCT_SIZE;
// STORAGE_FIRMWARE_DOWNLOAD
constexpr uint32_t FWM_DL_VERSION = FWM_FW + 0;
constexpr uint32_t FWM_DL_SIZE = FWM_FW + 4;
// Absolute offset 60, which is not a multiple of 8; the 64-bit value is therefore written byte by
// byte and not through a native pointer.
constexpr uint32_t FWM_DL_OFFSET = FWM_FW + 8;
constexpr uint32_t FWM_DL_BUFFER_SIZE = FWM_FW + 16;
// Two dwords and two 64-bit fields; the chunk starts right behind them.
constexpr uint32_t FWM_DL_STRUCT_SIZE = 24;
constexpr uint32_t FWM_DOWNLOAD_HEADER_SIZE = FWM_FW + FWM_DL_STRUCT_SIZE;
// Stops the build if a changed offset moves the end of either structure: 52 + 12 and 52 + 24.
static_assert(FWM_ACTIVATE_SIZE == 64 && FWM_DOWNLOAD_HEADER_SIZE == 76);

constexpr auto FWM_HEADER_FIELDS = std::to_array<win_field>({
    {"srb->HeaderLength:       ", SRB_HEADER_LENGTH, 4, win_field::HEX},
    {"srb->Signature:          ", SRB_SIGNATURE, 8, win_field::TEXT},
    {"srb->Timeout:            ", SRB_TIMEOUT, 4, win_field::DEC},
    {"srb->ControlCode:        ", SRB_CONTROL_CODE, 4, win_field::HEX},
    {"srb->ReturnCode:         ", SRB_RETURN_CODE, 4, win_field::HEX},
    {"srb->Length:             ", SRB_LENGTH, 4, win_field::HEX},
    {"fwreq->Version:          ", FWM_FRB_VERSION, 4, win_field::HEX},
    {"fwreq->Size:             ", FWM_FRB_SIZE, 4, win_field::HEX},
    {"fwreq->Function:         ", FWM_FRB_FUNCTION, 4, win_field::HEX},
    {"fwreq->Flags:            ", FWM_FRB_FLAGS, 4, win_field::HEX},
    {"fwreq->DataBufferOffset: ", FWM_FRB_DATA_OFFSET, 4, win_field::HEX},
    {"fwreq->DataBufferLength: ", FWM_FRB_DATA_LENGTH, 4, win_field::HEX},
});

constexpr auto FWM_ACTIVATE_FIELDS = std::to_array<win_field>({
    {"fwact->Version:          ", FWM_ACT_VERSION, 4, win_field::HEX},
    {"fwact->Size:             ", FWM_ACT_SIZE, 4, win_field::HEX},
    {"fwact->SlotToActivate:   ", FWM_ACT_SLOT, 1, win_field::HEX},
});

// The offset is listed twice to show it in both units: 8000h bytes also prints as 2000h dwords.
constexpr auto FWM_DOWNLOAD_FIELDS = std::to_array<win_field>({
    {"fwdl->Version:           ", FWM_DL_VERSION, 4, win_field::HEX},
    {"fwdl->Size:              ", FWM_DL_SIZE, 4, win_field::HEX},
    {"fwdl->Offset:            ", FWM_DL_OFFSET, 8, win_field::HEX_BYTES},
    {"fwdl->Offset:            ", FWM_DL_OFFSET, 8, win_field::HEX_DWORDS},
    {"fwdl->BufferSize:        ", FWM_DL_BUFFER_SIZE, 8, win_field::HEX},
});
