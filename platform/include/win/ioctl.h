/*
 * Gives the control codes passed to DeviceIoControl as literal values and checks some of them at
 * compile time against the fields they are built from.
 */
#pragma once
// Device request codes with Windows' published values.
#include "win/types.h"

namespace win {

// Device type sits from bit 16, access from bit 14, function from bit 2, method in the low two
// bits. For (0x2D, 0x4F0, 0, 3): 0x2D0000 | 0xC000 | 0x13C0 = 0x2DD3C0.
constexpr DWORD CTL_CODE(DWORD device_type, DWORD function, DWORD method, DWORD access) {
    return (device_type << 16) | (access << 14) | (function << 2) | method;
}

constexpr DWORD IOCTL_STORAGE_QUERY_PROPERTY = 0x002D1400u;
constexpr DWORD IOCTL_STORAGE_GET_DEVICE_NUMBER = 0x002D1080u;
constexpr DWORD IOCTL_STORAGE_PROTOCOL_COMMAND = 0x002DD3C0u;
constexpr DWORD IOCTL_STORAGE_SET_TEMPERATURE_THRESHOLD = 0x002DD200u;
constexpr DWORD IOCTL_STORAGE_FIRMWARE_GET_INFO = 0x002D1C00u;
constexpr DWORD IOCTL_STORAGE_FIRMWARE_DOWNLOAD = 0x002DDC04u;
constexpr DWORD IOCTL_STORAGE_FIRMWARE_ACTIVATE = 0x002DDC08u;
constexpr DWORD IOCTL_SCSI_PASS_THROUGH = 0x0004D004u;
constexpr DWORD IOCTL_SCSI_MINIPORT = 0x0004D008u;
constexpr DWORD IOCTL_SCSI_GET_ADDRESS = 0x00041018u;
constexpr DWORD IOCTL_ATA_PASS_THROUGH = 0x0004D02Cu;

// Access 3 asks for a handle opened for both reading and writing; access 0 accepts any handle.
static_assert(IOCTL_STORAGE_PROTOCOL_COMMAND == CTL_CODE(0x2D, 0x4F0, 0, 3));
static_assert(IOCTL_STORAGE_QUERY_PROPERTY == CTL_CODE(0x2D, 0x500, 0, 0));
static_assert(IOCTL_STORAGE_FIRMWARE_DOWNLOAD == CTL_CODE(0x2D, 0x701, 0, 3));
static_assert(IOCTL_SCSI_PASS_THROUGH == CTL_CODE(0x04, 0x401, 0, 3));
static_assert(IOCTL_ATA_PASS_THROUGH == CTL_CODE(0x04, 0x40B, 0, 3));

} // namespace win
