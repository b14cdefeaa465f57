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

// SCSI operation codes (SPC, SBC, SAT).
constexpr uint8_t kScsiOpTestUnitReady = 0x00;
constexpr uint8_t kScsiOpRequestSense = 0x03;
constexpr uint8_t kScsiOpInquiry = 0x12;
constexpr uint8_t kScsiOpReceiveDiagnostic = 0x1C;
constexpr uint8_t kScsiOpSendDiagnostic = 0x1D;
constexpr uint8_t kScsiOpSynchronizeCache10 = 0x35;
constexpr uint8_t kScsiOpWriteBuffer = 0x3B;
constexpr uint8_t kScsiOpReadBuffer = 0x3C;
constexpr uint8_t kScsiOpAtaPassThrough16 = 0x85;
constexpr uint8_t kScsiOpSynchronizeCache16 = 0x91;
constexpr uint8_t kScsiOpAtaPassThrough12 = 0xA1;
constexpr uint8_t kScsiOpSecurityProtocolIn = 0xA2;
constexpr uint8_t kScsiOpSecurityProtocolOut = 0xB5;

// Status bytes.
constexpr uint8_t kScsiStatusGood = 0x00;
constexpr uint8_t kScsiStatusCheckCondition = 0x02;

// Sense keys.
constexpr uint8_t kSenseKeyNoSense = 0x00;
constexpr uint8_t kSenseKeyRecoveredError = 0x01;
constexpr uint8_t kSenseKeyNotReady = 0x02;
constexpr uint8_t kSenseKeyHardwareError = 0x04;
constexpr uint8_t kSenseKeyIllegalRequest = 0x05;
constexpr uint8_t kSenseKeyUnitAttention = 0x06;
constexpr uint8_t kSenseKeyAbortedCommand = 0x0B;

// Additional sense codes (the qualifier is 00h unless said).
constexpr uint8_t kAscNoSense = 0x00; // with 1Dh: ATA PASS THROUGH INFORMATION AVAILABLE
constexpr uint8_t kAscLunNotResponding = 0x05;
constexpr uint8_t kAscParameterListLength = 0x1A;
constexpr uint8_t kAscInvalidOpcode = 0x20;
constexpr uint8_t kAscInvalidFieldInCdb = 0x24;
constexpr uint8_t kAscInvalidFieldInParameterList = 0x26;
constexpr uint8_t kAscCommandSequenceError = 0x2C;
constexpr uint8_t kAscOperatingConditionsChanged = 0x3F; // with 01h: microcode changed
constexpr uint8_t kAscInternalTargetFailure = 0x44;
constexpr uint8_t kAscDataPhaseError = 0x4B;
constexpr uint8_t kAscqAtaPassThroughInformation = 0x1D;
constexpr uint8_t kAscqMicrocodeChanged = 0x01;

// ATA PASS-THROUGH (16) and (12): byte positions of the CDB and the bits of byte 1
// (protocol in 4:1, EXTEND in 0 of the 16-byte form) and byte 2.
constexpr size_t kAptProtocolByte = 1;
constexpr unsigned kAptProtocolShift = 1;
constexpr uint8_t kApt16Extend = 0x01;
constexpr size_t kAptFlagsByte = 2;
constexpr uint8_t kAptTLengthMask = 0x03; // 00b none, 01b FEATURE, 10b COUNT, 11b TPSIU
constexpr uint8_t kAptBytBlok = 0x04;
constexpr uint8_t kAptTDir = 0x08;
constexpr uint8_t kAptTType = 0x10;
constexpr uint8_t kAptCkCond = 0x20;
constexpr size_t kApt16Features15_8 = 3, kApt16Features7_0 = 4;
constexpr size_t kApt16Count15_8 = 5, kApt16Count7_0 = 6;
constexpr size_t kApt16LbaLow15_8 = 7, kApt16LbaLow7_0 = 8;
constexpr size_t kApt16LbaMid15_8 = 9, kApt16LbaMid7_0 = 10;
constexpr size_t kApt16LbaHigh15_8 = 11, kApt16LbaHigh7_0 = 12;
constexpr size_t kApt16Device = 13, kApt16Command = 14;
constexpr size_t kApt12Features = 3, kApt12Count = 4;
constexpr size_t kApt12LbaLow = 5, kApt12LbaMid = 6, kApt12LbaHigh = 7;
constexpr size_t kApt12Device = 8, kApt12Command = 9;

// IOCTL_STORAGE_RESET_DEVICE: CTL_CODE(IOCTL_STORAGE_BASE, 0x401, METHOD_BUFFERED,
// FILE_READ_ACCESS).
constexpr uint32_t kIoctlStorageResetDevice = 0x002D5004u;
// ERROR_REVISION_MISMATCH: the answer to a pass-through whose Length is not the
// structure's.
constexpr uint32_t kErrorRevisionMismatch = 1306;

// Fixed-format sense data (SPC), current error: response code 70h, the sense key in
// byte 2, ten additional bytes (8 to 17) with the ASC and ASCQ at 12 and 13.
constexpr uint8_t kSenseFixedCurrent = 0x70;
constexpr size_t kSenseFixedLen = 18;
constexpr size_t kSenseFixedKey = 2;
constexpr size_t kSenseFixedAdditionalLength = 7;
constexpr size_t kSenseFixedAsc = 12;
constexpr size_t kSenseFixedAscq = 13;

// Writes fixed-format sense into `sense` (at least kSenseFixedLen bytes; the rest of
// `cap` is cleared) and returns its length.
inline uint32_t fixed_sense(uint8_t* sense, size_t cap, uint8_t key, uint8_t asc, uint8_t ascq) {
    std::memset(sense, 0, cap);
    sense[0] = kSenseFixedCurrent;
    sense[kSenseFixedKey] = key;
    sense[kSenseFixedAdditionalLength] = kSenseFixedLen - 8;
    sense[kSenseFixedAsc] = asc;
    sense[kSenseFixedAscq] = ascq;
    return kSenseFixedLen;
}

} // namespace kvsim::layout
