/*
 * Maps a storage protocol command as one flat buffer: the fixed structure, the 64-byte NVMe
 * command at 80, 64 bytes of error information at 144 and the data from 208. Each area's start is
 * computed from the one before, so changing a size moves everything behind it. The table at the
 * end gives the debug log its labels and reads the request through the same offsets.
 */
#pragma once
// STORAGE_PROTOCOL_COMMAND (IOCTL_STORAGE_PROTOCOL_COMMAND) in its 32-bit layout, with
// the NVMe command, the error information and the data behind it.
#include <array>
#include <cstdint>

#include "yadl/windows/win_field.h"

constexpr uint32_t SPC_VERSION = 0;
constexpr uint32_t SPC_LENGTH = 4;
constexpr uint32_t SPC_PROTOCOL_TYPE = 8;
constexpr uint32_t SPC_FLAGS = 12;
constexpr uint32_t SPC_RETURN_STATUS = 16;
constexpr uint32_t SPC_COMMAND_LENGTH = 24;
constexpr uint32_t SPC_ERROR_INFO_LENGTH = 28;
constexpr uint32_t SPC_TO_DEVICE_LENGTH = 32;
constexpr uint32_t SPC_FROM_DEVICE_LENGTH = 36;
constexpr uint32_t SPC_TIME_OUT_VALUE = 40;
// This and the next two fields hold offsets counted from the start of the structure, telling the
// driver where the areas behind the command lie.
constexpr uint32_t SPC_ERROR_INFO_OFFSET = 44;
constexpr uint32_t SPC_TO_DEVICE_OFFSET = 48;
constexpr uint32_t SPC_FROM_DEVICE_OFFSET = 52;
constexpr uint32_t SPC_COMMAND_SPECIFIC = 56;
constexpr uint32_t SPC_FIXED_RETURN_DATA = 64;
// Four more than SPC_COMMAND, because the structure's size includes its one-byte Command array,
// padded to a dword. The command itself still starts at 80, so this value must not be used to
// place it.
constexpr uint32_t SPC_STRUCT_LENGTH = 84; // the Length field: the structure up to Command
constexpr uint32_t SPC_COMMAND = 80;
constexpr uint32_t SPC_COMMAND_SIZE = 64;
constexpr uint32_t SPC_ERROR_INFO = SPC_COMMAND + SPC_COMMAND_SIZE;
constexpr uint32_t SPC_ERROR_INFO_SIZE = 64;
constexpr uint32_t SPC_DATA = SPC_ERROR_INFO + SPC_ERROR_INFO_SIZE;
// Pins the sum 80 + 64 + 64, so a changed size cannot move the data unnoticed.
static_assert(SPC_DATA == 208);

// The NVMe command inside: dword 0, the namespace, then dwords 10 to 15.
constexpr uint32_t SPC_NVME_CDW0 = SPC_COMMAND + 0;
constexpr uint32_t SPC_NVME_NSID = SPC_COMMAND + 4;
// Dword n of the command lies at 4 * n, so dword 10 is at 80 + 40 = 120 and dword 15 at 140, the
// last one before the error information.
constexpr uint32_t SPC_NVME_CDW10 = SPC_COMMAND + 40;

// Lines appear in this order. Only fields of the request are listed; ReturnStatus and the fixed
// return data, which the driver fills in, are left out. The time-out prints in decimal and the
// rest in hex.
constexpr auto SPC_FIELDS = std::to_array<win_field>({
    {"wcmd->Version: ", SPC_VERSION, 4, win_field::HEX},
    {"wcmd->Length: ", SPC_LENGTH, 4, win_field::HEX},
    {"wcmd->ProtocolType: ", SPC_PROTOCOL_TYPE, 4, win_field::HEX},
    {"wcmd->Flags: ", SPC_FLAGS, 4, win_field::HEX},
    {"wcmd->CommandLength: ", SPC_COMMAND_LENGTH, 4, win_field::HEX},
    {"wcmd->ErrorInfoLength: ", SPC_ERROR_INFO_LENGTH, 4, win_field::HEX},
    {"wcmd->DataToDeviceTransferLength: ", SPC_TO_DEVICE_LENGTH, 4, win_field::HEX},
    {"wcmd->DataFromDeviceTransferLength: ", SPC_FROM_DEVICE_LENGTH, 4, win_field::HEX},
    {"wcmd->TimeOutValue: ", SPC_TIME_OUT_VALUE, 4, win_field::DEC},
    {"wcmd->ErrorInfoOffset: ", SPC_ERROR_INFO_OFFSET, 4, win_field::HEX},
    {"wcmd->DataToDeviceBufferOffset: ", SPC_TO_DEVICE_OFFSET, 4, win_field::HEX},
    {"wcmd->DataFromDeviceBufferOffset: ", SPC_FROM_DEVICE_OFFSET, 4, win_field::HEX},
    {"wcmd->CommandSpecific: ", SPC_COMMAND_SPECIFIC, 4, win_field::HEX},
    {"wnvme->dw0: ", SPC_NVME_CDW0, 4, win_field::HEX},
    {"wnvme->dw1: ", SPC_NVME_NSID, 4, win_field::HEX},
    {"wnvme->dw10: ", SPC_NVME_CDW10 + 0, 4, win_field::HEX},
    {"wnvme->dw11: ", SPC_NVME_CDW10 + 4, 4, win_field::HEX},
    {"wnvme->dw12: ", SPC_NVME_CDW10 + 8, 4, win_field::HEX},
    {"wnvme->dw13: ", SPC_NVME_CDW10 + 12, 4, win_field::HEX},
    {"wnvme->dw14: ", SPC_NVME_CDW10 + 16, 4, win_field::HEX},
    {"wnvme->dw15: ", SPC_NVME_CDW10 + 20, 4, win_field::HEX},
});
