/*
 * Gives the byte offsets at which the firmware requests are written and read, and pairs them with
 * labels for the debug log. The offsets of the firmware structures build on IFW_FW, so the
 * activate and download structures lie over the same bytes and the block's function code tells
 * which one is present. The request builders take their buffer sizes from here and log through the
 * two tables, so changing an offset moves the written field and its logged value together.
 */
#pragma once
// The Intel RST "IntelFw " request (IOCTL_SCSI_MINIPORT) in its 32-bit layout.
#include <array>
#include <cstdint>

#include "yadl/windows/win_field.h"
#include "yadl/windows/win_srb_layout.h"

// SRB_IO_CONTROL, then the interface's own addressing bytes, then the
// FIRMWARE_REQUEST_BLOCK, then the firmware structure the block points at.
constexpr uint32_t IFW_REQ_VERSION = 28;
// The three address bytes fill 29 to 31, so the block after them starts on a dword boundary at 32.
constexpr uint32_t IFW_REQ_PATH_ID = 29;
constexpr uint32_t IFW_REQ_TGT_ID = 30;
constexpr uint32_t IFW_REQ_LUN = 31;
constexpr uint32_t IFW_BLOCK_VERSION = 32;
constexpr uint32_t IFW_BLOCK_SIZE = 36;
constexpr uint32_t IFW_BLOCK_FUNCTION = 40;
constexpr uint32_t IFW_BLOCK_FLAGS = 44;
// Counted from the start of the buffer, SRB header included: the builders store IFW_FW here.
constexpr uint32_t IFW_BLOCK_DATA_OFFSET = 48;
constexpr uint32_t IFW_BLOCK_DATA_LENGTH = 52;
// The block is six dwords from 32, so it ends at 32 + 24 = 56. A field added to the block would
// shift this and every structure offset below.
constexpr uint32_t IFW_FW = 56; // the firmware structure
// STORAGE_FIRMWARE_ACTIVATE
constexpr uint32_t IFW_FW_ACT_VERSION = IFW_FW + 0;
constexpr uint32_t IFW_FW_ACT_SIZE = IFW_FW + 4;
constexpr uint32_t IFW_FW_ACT_SLOT = IFW_FW + 8;
// STORAGE_FIRMWARE_DOWNLOAD, version 2
constexpr uint32_t IFW_FW_DL_VERSION = IFW_FW + 0;
constexpr uint32_t IFW_FW_DL_SIZE = IFW_FW + 4;
// The offset and the buffer size are 64-bit fields, at 64 and 72, and must be written with 8-byte
// puts.
constexpr uint32_t IFW_FW_DL_OFFSET = IFW_FW + 8;
constexpr uint32_t IFW_FW_DL_BUFFER_SIZE = IFW_FW + 16;
// A single byte at 80; the next field starts at 84, so bytes 81 to 83 belong to no field.
constexpr uint32_t IFW_FW_DL_SLOT = IFW_FW + 24;
constexpr uint32_t IFW_FW_DL_IMAGE_SIZE = IFW_FW + 28;
// 56 + 12 = 68: the slot byte at 64 is followed by three bytes that round the structure up to
// whole dwords.
constexpr uint32_t IFW_ACTIVATE_SIZE = IFW_FW + 12;
// Also the offset of the chunk: 56 + 32 = 88 puts the image bytes directly behind the structure.
constexpr uint32_t IFW_DOWNLOAD_HEADER_SIZE = IFW_FW + 32;

// Each row holds a label, an offset, a width in bytes and a format. The width must match the
// field: reading the one-byte slot as four would take in the three bytes after it. Rows follow the
// log's order, not the buffer's, so the address bytes come after the block.
constexpr auto IFW_ACTIVATE_FIELDS = std::to_array<win_field>({
    {"srb->HeaderLength:             ", SRB_HEADER_LENGTH, 4, win_field::HEX},
    {"srb->ControlCode:              ", SRB_CONTROL_CODE, 4, win_field::HEX},
    {"srb->Timeout:                  ", SRB_TIMEOUT, 4, win_field::HEX},
    {"srb->Length:                   ", SRB_LENGTH, 4, win_field::HEX},
    {"fwreq->version:                ", IFW_REQ_VERSION, 1, win_field::HEX},
    {"fwreq->block.Version:          ", IFW_BLOCK_VERSION, 4, win_field::HEX},
    {"fwreq->block.Size:             ", IFW_BLOCK_SIZE, 4, win_field::HEX},
    {"fwreq->block.Function:         ", IFW_BLOCK_FUNCTION, 4, win_field::HEX},
    {"fwreq->block.Flags:            ", IFW_BLOCK_FLAGS, 4, win_field::HEX},
    {"fwreq->block.DataBufferOffset: ", IFW_BLOCK_DATA_OFFSET, 4, win_field::HEX},
    {"fwreq->block.DataBufferLength: ", IFW_BLOCK_DATA_LENGTH, 4, win_field::HEX},
    {"fwreq->path_id:                ", IFW_REQ_PATH_ID, 1, win_field::HEX},
    {"fwreq->tgt_id:                 ", IFW_REQ_TGT_ID, 1, win_field::HEX},
    {"fwreq->lun:                    ", IFW_REQ_LUN, 1, win_field::HEX},
    {"fwact->Version:                ", IFW_FW_ACT_VERSION, 4, win_field::HEX},
    {"fwact->Size:                   ", IFW_FW_ACT_SIZE, 4, win_field::HEX},
    {"fwact->SlotToActivate:         ", IFW_FW_ACT_SLOT, 1, win_field::HEX},
});

// The same header and block rows as the activate table under other labels, then the download
// structure with its two 8-byte fields. The image size has no row, so it shows only in the raw
// dump.
constexpr auto IFW_DOWNLOAD_FIELDS = std::to_array<win_field>({
    {"fwbuf->srb_io_ctrl.HeaderLength:     ", SRB_HEADER_LENGTH, 4, win_field::HEX},
    {"fwbuf->srb_io_ctrl.ControlCode:      ", SRB_CONTROL_CODE, 4, win_field::HEX},
    {"fwbuf->srb_io_ctrl.Timeout:          ", SRB_TIMEOUT, 4, win_field::HEX},
    {"fwbuf->srb_io_ctrl.Length:           ", SRB_LENGTH, 4, win_field::HEX},
    {"fwbuf->block.version:                ", IFW_REQ_VERSION, 1, win_field::HEX},
    {"fwbuf->block.block.Version:          ", IFW_BLOCK_VERSION, 4, win_field::HEX},
    {"fwbuf->block.block.Size:             ", IFW_BLOCK_SIZE, 4, win_field::HEX},
    {"fwbuf->block.block.Function:         ", IFW_BLOCK_FUNCTION, 4, win_field::HEX},
    {"fwbuf->block.block.Flags:            ", IFW_BLOCK_FLAGS, 4, win_field::HEX},
    {"fwbuf->block.block.DataBufferOffset: ", IFW_BLOCK_DATA_OFFSET, 4, win_field::HEX},
    {"fwbuf->block.block.DataBufferLength: ", IFW_BLOCK_DATA_LENGTH, 4, win_field::HEX},
    {"fwbuf->block.path_id:                ", IFW_REQ_PATH_ID, 1, win_field::HEX},
    {"fwbuf->block.tgt_id:                 ", IFW_REQ_TGT_ID, 1, win_field::HEX},
    {"fwbuf->block.lun:                    ", IFW_REQ_LUN, 1, win_field::HEX},
    {"fwbuf->download.Version:             ", IFW_FW_DL_VERSION, 4, win_field::HEX},
    {"fwbuf->download.Size:                ", IFW_FW_DL_SIZE, 4, win_field::HEX},
    {"fwbuf->download.Offset:              ", IFW_FW_DL_OFFSET, 8, win_field::HEX},
    {"fwbuf->download.BufferSize:          ", IFW_FW_DL_BUFFER_SIZE, 8, win_field::HEX},
    {"fwbuf->download.Slot:                ", IFW_FW_DL_SLOT, 1, win_field::HEX},
});
