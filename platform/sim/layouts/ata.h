#pragma once
// ATA pass-through as the 32-bit Windows driver receives it, and the IDENTIFY DEVICE
// fields the simulated drive fills, at their published offsets.
#include <cstddef>
#include <cstdint>

namespace kvsim::layout {

#pragma pack(push, 4)
// ATA_PASS_THROUGH_EX with its DataBufferOffset at the 32-bit width.
struct AtaPassThroughEx {
    uint16_t Length;
    uint16_t AtaFlags;
    uint8_t PathId;
    uint8_t TargetId;
    uint8_t Lun;
    uint8_t ReservedAsUchar;
    uint32_t DataTransferLength;
    uint32_t TimeOutValue; // seconds
    uint32_t ReservedAsUlong;
    uint32_t DataBufferOffset; // from the start of the request
    uint8_t PreviousTaskFile[8];
    uint8_t CurrentTaskFile[8];
};
#pragma pack(pop)
static_assert(sizeof(AtaPassThroughEx) == 40);

constexpr uint16_t kAtaFlagsDrdyRequired = 0x01;
constexpr uint16_t kAtaFlagsDataIn = 0x02;
constexpr uint16_t kAtaFlagsDataOut = 0x04;
constexpr uint16_t kAtaFlags48BitCommand = 0x08;
constexpr uint16_t kAtaFlagsUseDma = 0x10;

// Task file bytes: features, sector count, LBA low, mid, high, device, command (status
// coming back; error in the features byte), reserved.
constexpr int kTaskFeatures = 0;
constexpr int kTaskCount = 1;
constexpr int kTaskLbaLow = 2;
constexpr int kTaskLbaMid = 3;
constexpr int kTaskLbaHigh = 4;
constexpr int kTaskDevice = 5;
constexpr int kTaskCommand = 6;

// ATA commands and SMART features this simulator answers.
constexpr uint8_t kAtaCmdReadLogExt = 0x2F;
constexpr uint8_t kAtaCmdDownloadMicrocode = 0x92;
constexpr uint8_t kAtaCmdDownloadMicrocodeDma = 0x93;
constexpr uint8_t kAtaCmdSmart = 0xB0;
constexpr uint8_t kAtaCmdIdentify = 0xEC;
constexpr uint8_t kAtaSmartReadLog = 0xD5;
constexpr uint8_t kAtaSmartWriteLog = 0xD6;

// IDENTIFY DEVICE data, byte offsets of the 512-byte block.
constexpr size_t kIdentifySize = 512;
constexpr size_t kIdentifySerial = 20; // words 10-19, 20 characters
constexpr size_t kIdentifySerialLen = 20;
constexpr size_t kIdentifyFirmware = 46; // words 23-26, 8 characters
constexpr size_t kIdentifyFirmwareLen = 8;
constexpr size_t kIdentifyModel = 54; // words 27-46, 40 characters
constexpr size_t kIdentifyModelLen = 40;
constexpr size_t kIdentifyComponentId = 274; // words 137-140, vendor specific
constexpr size_t kIdentifyComponentIdLen = 8;
constexpr size_t kIdentifyImplLevel = 284;   // word 142, vendor specific
constexpr size_t kIdentifyDmMinBlocks = 468; // word 234
constexpr size_t kIdentifyDmMaxBlocks = 470; // word 235
constexpr size_t kIdentifyIntegrity = 510;   // word 255: A5h, then the checksum byte

// IDENTIFY DEVICE words and bits.
constexpr int kIdentifyWordAdditionalSupported = 69;
constexpr uint16_t kWord69DownloadMicrocodeDma = 1u << 8;
constexpr int kIdentifyWordMajorVersion = 80;
constexpr int kIdentifyWordCommandSetSupportExt = 119;
constexpr int kIdentifyWordCommandSetActiveExt = 120;
constexpr uint16_t kWord119DownloadMicrocodeMode3 = 1u << 4;
constexpr uint16_t kWord119Valid = 0x4000; // bits 15:14 01b

// IDENTIFY DEVICE data log (30h), Supported Capabilities page (03h): the Download
// Microcode Capabilities qword.
constexpr uint8_t kLogIdentifyDeviceData = 0x30;
constexpr uint8_t kIdLogPageList = 0x00;
constexpr uint8_t kIdLogPageCopy = 0x01;
constexpr uint8_t kIdLogPageCapacity = 0x02;
constexpr uint8_t kIdLogPageCapabilities = 0x03;
constexpr size_t kIdLogSupportedCapabilities = 8;
constexpr size_t kIdLogDmCapabilities = 16;
// Supported Capabilities qword bits.
constexpr uint64_t kCapDmMode3 = uint64_t{1} << 3;
constexpr uint64_t kCapGpl = uint64_t{1} << 11;
constexpr uint64_t kCapDownloadMicrocode = uint64_t{1} << 14;
constexpr uint64_t kCap48Bit = uint64_t{1} << 20;
constexpr uint64_t kCapSmart = uint64_t{1} << 23;
constexpr uint64_t kCapDownloadMicrocodeDma = uint64_t{1} << 33;
constexpr uint64_t kDmCapValid = uint64_t{1} << 63;
// The limits in blocks: the minimum in bits 15:0, the maximum in 31:16.
constexpr unsigned kDmCapMaxBlocksShift = 16;
constexpr uint64_t kDmOffsetsImmediate = uint64_t{1} << 32;
constexpr uint64_t kDmImmediate = uint64_t{1} << 33;
constexpr uint64_t kDmOffsetsDeferred = uint64_t{1} << 34;

} // namespace kvsim::layout
