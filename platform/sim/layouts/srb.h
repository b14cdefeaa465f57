#pragma once
// The header of a miniport request sent with IOCTL_SCSI_MINIPORT, and the outcome
// values the storage firmware miniport requests report in its ReturnCode. 32-bit
// layout; drivers decode requests from raw bytes at these offsets.
#include <cstddef>
#include <cstdint>

namespace kvsim::layout {

#pragma pack(push, 4)
struct SrbIoControl {
    uint32_t HeaderLength; // bytes of this header; the request body follows it
    uint8_t Signature[8];  // not terminated
    uint32_t Timeout;      // seconds
    uint32_t ControlCode;
    uint32_t ReturnCode;
    uint32_t Length; // bytes after the header
};
#pragma pack(pop)
static_assert(sizeof(SrbIoControl) == 28);
static_assert(offsetof(SrbIoControl, Signature) == 4);
static_assert(offsetof(SrbIoControl, Timeout) == 12);
static_assert(offsetof(SrbIoControl, ControlCode) == 16);
static_assert(offsetof(SrbIoControl, ReturnCode) == 20);
static_assert(offsetof(SrbIoControl, Length) == 24);

// ControlCode of the storage firmware miniport request (signature "FIRMWARE").
constexpr uint32_t IOCTL_SCSI_MINIPORT_FIRMWARE = 0x001B0780u;

// SRB_IO_CONTROL.ReturnCode of firmware miniport requests.
constexpr uint32_t FIRMWARE_STATUS_SUCCESS = 0x00;
constexpr uint32_t FIRMWARE_STATUS_ERROR = 0x01;
constexpr uint32_t FIRMWARE_STATUS_ILLEGAL_REQUEST = 0x02;
constexpr uint32_t FIRMWARE_STATUS_INVALID_PARAMETER = 0x03;
constexpr uint32_t FIRMWARE_STATUS_INPUT_BUFFER_TOO_BIG = 0x04;
constexpr uint32_t FIRMWARE_STATUS_OUTPUT_BUFFER_TOO_SMALL = 0x05;
constexpr uint32_t FIRMWARE_STATUS_INVALID_SLOT = 0x06;
constexpr uint32_t FIRMWARE_STATUS_INVALID_IMAGE = 0x07;
constexpr uint32_t FIRMWARE_STATUS_CONTROLLER_ERROR = 0x10;
constexpr uint32_t FIRMWARE_STATUS_POWER_CYCLE_REQUIRED = 0x20;
constexpr uint32_t FIRMWARE_STATUS_DEVICE_ERROR = 0x40;
constexpr uint32_t FIRMWARE_STATUS_INTERFACE_CRC_ERROR = 0x80;
constexpr uint32_t FIRMWARE_STATUS_UNCORRECTABLE_DATA_ERROR = 0x81;
constexpr uint32_t FIRMWARE_STATUS_MEDIA_CHANGE = 0x82;
constexpr uint32_t FIRMWARE_STATUS_ID_NOT_FOUND = 0x83;
constexpr uint32_t FIRMWARE_STATUS_MEDIA_CHANGE_REQUEST = 0x84;
constexpr uint32_t FIRMWARE_STATUS_COMMAND_ABORT = 0x85;
constexpr uint32_t FIRMWARE_STATUS_END_OF_MEDIA = 0x86;
constexpr uint32_t FIRMWARE_STATUS_ILLEGAL_LENGTH = 0x87;

} // namespace kvsim::layout
