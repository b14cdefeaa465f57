#pragma once
// Windows storage and SCSI request structures as a 32-bit Windows driver sees them.
// Our own definitions with fixed-width fields; tests/layout/scsi_check.cpp holds them
// against the mingw-w64 headers. Requests are decoded by copying the raw bytes into
// these (both sides are little-endian).
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kvsim::layout {

// IOCTL_SCSI_PASS_THROUGH header. The data and sense areas live in the same request
// buffer at DataBufferOffset and SenseInfoOffset (ULONG_PTR, 4 bytes on 32-bit).
struct SCSI_PASS_THROUGH {
    uint16_t Length;
    uint8_t ScsiStatus;
    uint8_t PathId;
    uint8_t TargetId;
    uint8_t Lun;
    uint8_t CdbLength;
    uint8_t SenseInfoLength;
    uint8_t DataIn;
    uint8_t reserved_alignment_[3];
    uint32_t DataTransferLength;
    uint32_t TimeOutValue;
    uint32_t DataBufferOffset;
    uint32_t SenseInfoOffset;
    uint8_t Cdb[16];
};
static_assert(sizeof(SCSI_PASS_THROUGH) == 44);

// DataIn values (SCSI_IOCTL_DATA_*; the Windows names are macros there).
constexpr uint8_t kScsiIoctlDataOut = 0;
constexpr uint8_t kScsiIoctlDataIn = 1;
constexpr uint8_t kScsiIoctlDataUnspecified = 2;

struct SCSI_ADDRESS {
    uint32_t Length;
    uint8_t PortNumber;
    uint8_t PathId;
    uint8_t TargetId;
    uint8_t Lun;
};
static_assert(sizeof(SCSI_ADDRESS) == 8);

struct STORAGE_DEVICE_NUMBER {
    uint32_t DeviceType; // DEVICE_TYPE
    uint32_t DeviceNumber;
    uint32_t PartitionNumber;
};
static_assert(sizeof(STORAGE_DEVICE_NUMBER) == 12);

// DEVICE_TYPE of a disk (FILE_DEVICE_DISK).
constexpr uint32_t kFileDeviceDisk = 7;

// STORAGE_PROPERTY_ID and STORAGE_QUERY_TYPE values (enums: 4 bytes), named with a k so
// that they sit beside the other layout headers of this namespace.
constexpr uint32_t kStorageDeviceProperty = 0;
constexpr uint32_t kStorageAdapterProperty = 1;
constexpr uint32_t kStorageAdapterProtocolSpecificProperty = 49;
constexpr uint32_t kStorageDeviceProtocolSpecificProperty = 50;
constexpr uint32_t kPropertyStandardQuery = 0;
constexpr uint32_t kPropertyExistsQuery = 1;

struct STORAGE_PROPERTY_QUERY {
    uint32_t PropertyId;
    uint32_t QueryType;
    uint8_t AdditionalParameters[1];
    uint8_t reserved_alignment_[3];
};
static_assert(sizeof(STORAGE_PROPERTY_QUERY) == 12);

// STORAGE_BUS_TYPE values (the descriptor carries them in 4 bytes; a drive's identity
// holds them in one).
constexpr uint8_t kBusTypeScsi = 1;
constexpr uint8_t kBusTypeAta = 3;
constexpr uint8_t kBusTypeUsb = 7;
constexpr uint8_t kBusTypeRaid = 8;
constexpr uint8_t kBusTypeSas = 10;
constexpr uint8_t kBusTypeSata = 11;
constexpr uint8_t kBusTypeNvme = 17;

// The fixed part; the id strings follow it in the same reply, each NUL-terminated,
// at the offsets given (0: the string is absent).
struct STORAGE_DEVICE_DESCRIPTOR {
    uint32_t Version;
    uint32_t Size;
    uint8_t DeviceType;
    uint8_t DeviceTypeModifier;
    uint8_t RemovableMedia;
    uint8_t CommandQueueing;
    uint32_t VendorIdOffset;
    uint32_t ProductIdOffset;
    uint32_t ProductRevisionOffset;
    uint32_t SerialNumberOffset;
    uint32_t BusType; // STORAGE_BUS_TYPE
    uint32_t RawPropertiesLength;
    uint8_t RawDeviceProperties[1];
    uint8_t reserved_alignment_[3];
};
static_assert(sizeof(STORAGE_DEVICE_DESCRIPTOR) == 40);

// Every STORAGE_*_DESCRIPTOR starts with these two fields.
struct STORAGE_DESCRIPTOR_HEADER {
    uint32_t Version;
    uint32_t Size;
};
static_assert(sizeof(STORAGE_DESCRIPTOR_HEADER) == 8);

// Fixed-format sense data (SPC), current error: response code 70h, the sense key in
// byte 2, ten additional bytes (8 to 17) with the ASC and ASCQ at 12 and 13.
constexpr uint8_t kSenseFixedCurrent = 0x70;
constexpr size_t kSenseFixedLen = 18;

// Writes fixed-format sense into `sense` (at least kSenseFixedLen bytes; the rest of
// `cap` is cleared) and returns its length.
inline uint32_t fixed_sense(uint8_t* sense, size_t cap, uint8_t key, uint8_t asc, uint8_t ascq) {
    std::memset(sense, 0, cap);
    sense[0] = kSenseFixedCurrent;
    sense[2] = key;
    sense[7] = kSenseFixedLen - 8; // additional sense length
    sense[12] = asc;
    sense[13] = ascq;
    return kSenseFixedLen;
}

} // namespace kvsim::layout
