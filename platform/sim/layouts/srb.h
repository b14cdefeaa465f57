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
constexpr uint32_t kIoctlScsiMiniportFirmware = 0x001B0780u;

// SRB_IO_CONTROL.ReturnCode of firmware miniport requests.
constexpr uint32_t kFirmwareStatusSuccess = 0x00;
constexpr uint32_t kFirmwareStatusError = 0x01;
constexpr uint32_t kFirmwareStatusIllegalRequest = 0x02;
constexpr uint32_t kFirmwareStatusInvalidParameter = 0x03;
constexpr uint32_t kFirmwareStatusInputBufferTooBig = 0x04;
constexpr uint32_t kFirmwareStatusOutputBufferTooSmall = 0x05;
constexpr uint32_t kFirmwareStatusInvalidSlot = 0x06;
constexpr uint32_t kFirmwareStatusInvalidImage = 0x07;
constexpr uint32_t kFirmwareStatusControllerError = 0x10;
constexpr uint32_t kFirmwareStatusPowerCycleRequired = 0x20;
constexpr uint32_t kFirmwareStatusDeviceError = 0x40;
constexpr uint32_t kFirmwareStatusInterfaceCrcError = 0x80;
constexpr uint32_t kFirmwareStatusUncorrectableDataError = 0x81;
constexpr uint32_t kFirmwareStatusMediaChange = 0x82;
constexpr uint32_t kFirmwareStatusIdNotFound = 0x83;
constexpr uint32_t kFirmwareStatusMediaChangeRequest = 0x84;
constexpr uint32_t kFirmwareStatusCommandAbort = 0x85;
constexpr uint32_t kFirmwareStatusEndOfMedia = 0x86;
constexpr uint32_t kFirmwareStatusIllegalLength = 0x87;

} // namespace kvsim::layout
