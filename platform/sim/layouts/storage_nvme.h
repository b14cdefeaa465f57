#pragma once
// The Windows storage requests that carry NVMe commands, in their 32-bit layouts:
// protocol-specific property queries, the storage protocol command, the temperature
// threshold request and the firmware miniport request ("FIRMWARE" signature).
#include <cstddef>
#include <cstdint>

#include "sim/layouts/firmware_request.h"
#include "sim/layouts/scsi.h"

namespace kvsim::layout {

#pragma pack(push, 4)
// STORAGE_PROPERTY_QUERY without its trailing parameters (they start at 8).
struct StoragePropertyQuery {
    uint32_t PropertyId;
    uint32_t QueryType;
};
constexpr size_t kStoragePropertyQueryParameters = 8;

// The property and query type values are those of layouts/scsi.h.

struct StorageProtocolSpecificData {
    uint32_t ProtocolType;
    uint32_t DataType;
    uint32_t ProtocolDataRequestValue;
    uint32_t ProtocolDataRequestSubValue;
    uint32_t ProtocolDataOffset; // from the start of this structure
    uint32_t ProtocolDataLength;
    uint32_t FixedProtocolReturnData;
    uint32_t ProtocolDataRequestSubValue2;
    uint32_t ProtocolDataRequestSubValue3;
    uint32_t ProtocolDataRequestSubValue4;
};
static_assert(sizeof(StorageProtocolSpecificData) == 40);

struct StorageProtocolDataDescriptor {
    uint32_t Version;
    uint32_t Size;
    StorageProtocolSpecificData ProtocolSpecificData;
};
static_assert(sizeof(StorageProtocolDataDescriptor) == 48);
static_assert(offsetof(StorageProtocolDataDescriptor, ProtocolSpecificData) == 8);

constexpr uint32_t kProtocolTypeNvme = 3;
constexpr uint32_t kNvmeDataTypeIdentify = 1;
constexpr uint32_t kNvmeDataTypeLogPage = 2;
constexpr uint32_t kNvmeDataTypeFeature = 3;

// STORAGE_PROTOCOL_COMMAND; the command (64 bytes for NVMe) starts at `Command`.
struct StorageProtocolCommand {
    uint32_t Version;
    uint32_t Length; // sizeof this structure, 84
    uint32_t ProtocolType;
    uint32_t Flags;
    uint32_t ReturnStatus;
    uint32_t ErrorCode;
    uint32_t CommandLength;
    uint32_t ErrorInfoLength;
    uint32_t DataToDeviceTransferLength;
    uint32_t DataFromDeviceTransferLength;
    uint32_t TimeOutValue;
    uint32_t ErrorInfoOffset; // offsets from the start of this structure
    uint32_t DataToDeviceBufferOffset;
    uint32_t DataFromDeviceBufferOffset;
    uint32_t CommandSpecific;
    uint32_t Reserved0;
    uint32_t FixedProtocolReturnData;
    uint32_t Reserved1[3];
    uint8_t Command[4];
};
static_assert(sizeof(StorageProtocolCommand) == 84);
static_assert(offsetof(StorageProtocolCommand, ReturnStatus) == 16);
static_assert(offsetof(StorageProtocolCommand, CommandSpecific) == 56);
static_assert(offsetof(StorageProtocolCommand, FixedProtocolReturnData) == 64);
static_assert(offsetof(StorageProtocolCommand, Command) == 80);

constexpr uint32_t kStorageProtocolStructureVersion = 1;
constexpr uint32_t kStorageProtocolCommandLengthNvme = 64;
constexpr uint32_t kStorageProtocolCommandFlagAdapterRequest = 0x80000000u;
constexpr uint32_t kStorageProtocolSpecificNvmeAdminCommand = 1;
constexpr uint32_t kStorageProtocolSpecificNvmeNvmCommand = 2;

constexpr uint32_t kStorageProtocolStatusPending = 0x0;
constexpr uint32_t kStorageProtocolStatusSuccess = 0x1;
constexpr uint32_t kStorageProtocolStatusError = 0x2;
constexpr uint32_t kStorageProtocolStatusInvalidRequest = 0x3;
constexpr uint32_t kStorageProtocolStatusNoDevice = 0x4;
constexpr uint32_t kStorageProtocolStatusBusy = 0x5;
constexpr uint32_t kStorageProtocolStatusDataOverrun = 0x6;
constexpr uint32_t kStorageProtocolStatusInsufficientResources = 0x7;
constexpr uint32_t kStorageProtocolStatusNotSupported = 0xFF;

struct StorageTemperatureThreshold {
    uint32_t Version; // sizeof this structure
    uint32_t Size;
    uint16_t Flags;
    uint16_t Index;
    int16_t Threshold; // degrees Celsius
    uint8_t OverThreshold;
    uint8_t Reserved;
};
static_assert(sizeof(StorageTemperatureThreshold) == 16);
static_assert(offsetof(StorageTemperatureThreshold, Threshold) == 12);
static_assert(offsetof(StorageTemperatureThreshold, OverThreshold) == 14);
constexpr uint16_t kStorageTemperatureThresholdFlagAdapterRequest = 0x0001;

#pragma pack(pop)

// The "FIRMWARE" miniport request: SRB_IO_CONTROL, then the firmware request block and
// the storage firmware structures of layouts/firmware_request.h.

} // namespace kvsim::layout
