#pragma once
// The maker's "NvmeMini" miniport request (IOCTL_SCSI_MINIPORT) in its 32-bit layout:
// SRB_IO_CONTROL, 24 reserved bytes, the 16-dword submission entry, 16 reserved bytes,
// the transfer description, then the data.
#include <array>
#include <cstdint>

#include "yadl/windows/win_field.h"
#include "yadl/windows/win_srb_layout.h"

constexpr uint32_t KV_NVME_CMD = 52; // NVMeCmd[0..15]; dword 0 carries the completion back
constexpr uint32_t KV_NVME_CMD_DWORDS = 16;
constexpr uint32_t KV_NVME_DIRECTION = 132;
constexpr uint32_t KV_NVME_QUEUE_ID = 136;
constexpr uint32_t KV_NVME_DATA_BUFFER_LEN = 140;
constexpr uint32_t KV_NVME_META_DATA_LEN = 144;
constexpr uint32_t KV_NVME_RETURN_BUFFER_LEN = 148;
constexpr uint32_t KV_NVME_DATA = 152;

constexpr uint32_t KV_NVME_CONTROL_CODE = 0xE0002000u;

constexpr auto KV_NVME_HEADER_FIELDS = std::to_array<win_field>({
    {"srb->HeaderLength: ", SRB_HEADER_LENGTH, 4, win_field::DEC},
    {"srb->Signature: ", SRB_SIGNATURE, 8, win_field::TEXT},
    {"srb->Timeout: ", SRB_TIMEOUT, 4, win_field::DEC},
    {"srb->ControlCode: ", SRB_CONTROL_CODE, 4, win_field::HEX},
    {"srb->ReturnCode: ", SRB_RETURN_CODE, 4, win_field::DEC},
    {"srb->Length: ", SRB_LENGTH, 4, win_field::DEC},
});

constexpr auto KV_NVME_TRANSFER_FIELDS = std::to_array<win_field>({
    {"Direction: ", KV_NVME_DIRECTION, 4, win_field::DEC},
    {"QueueId: ", KV_NVME_QUEUE_ID, 4, win_field::DEC},
    {"DataBufferLen: ", KV_NVME_DATA_BUFFER_LEN, 4, win_field::DEC},
    {"MetaDataLen: ", KV_NVME_META_DATA_LEN, 4, win_field::DEC},
    {"ReturnBufferLen: ", KV_NVME_RETURN_BUFFER_LEN, 4, win_field::DEC},
});
