#pragma once
// The Windows storage requests that carry NVMe commands, in their 32-bit layouts:
// protocol-specific property queries, the storage protocol command, the temperature
// threshold request and the firmware miniport request ("FIRMWARE" signature).
#include <cstddef>
#include <cstdint>

namespace kvsim::layout {

#pragma pack(push, 4)
// STORAGE_PROPERTY_QUERY without its trailing parameters (they start at 8).
struct StoragePropertyQuery {
    uint32_t PropertyId;
    uint32_t QueryType;
};
constexpr size_t STORAGE_PROPERTY_QUERY_PARAMETERS = 8;

constexpr uint32_t StorageDeviceProperty = 0;
constexpr uint32_t StorageAdapterProtocolSpecificProperty = 49;
constexpr uint32_t StorageDeviceProtocolSpecificProperty = 50;
constexpr uint32_t PropertyStandardQuery = 0;
constexpr uint32_t PropertyExistsQuery = 1;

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

constexpr uint32_t ProtocolTypeNvme = 3;
constexpr uint32_t NVMeDataTypeIdentify = 1;
constexpr uint32_t NVMeDataTypeLogPage = 2;
constexpr uint32_t NVMeDataTypeFeature = 3;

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

constexpr uint32_t STORAGE_PROTOCOL_STRUCTURE_VERSION = 1;
constexpr uint32_t STORAGE_PROTOCOL_COMMAND_LENGTH_NVME = 64;
constexpr uint32_t STORAGE_PROTOCOL_COMMAND_FLAG_ADAPTER_REQUEST = 0x80000000u;
constexpr uint32_t STORAGE_PROTOCOL_SPECIFIC_NVME_ADMIN_COMMAND = 1;
constexpr uint32_t STORAGE_PROTOCOL_SPECIFIC_NVME_NVM_COMMAND = 2;

constexpr uint32_t STORAGE_PROTOCOL_STATUS_PENDING = 0x0;
constexpr uint32_t STORAGE_PROTOCOL_STATUS_SUCCESS = 0x1;
constexpr uint32_t STORAGE_PROTOCOL_STATUS_ERROR = 0x2;
constexpr uint32_t STORAGE_PROTOCOL_STATUS_INVALID_REQUEST = 0x3;
constexpr uint32_t STORAGE_PROTOCOL_STATUS_NO_DEVICE = 0x4;
constexpr uint32_t STORAGE_PROTOCOL_STATUS_BUSY = 0x5;
constexpr uint32_t STORAGE_PROTOCOL_STATUS_DATA_OVERRUN = 0x6;
constexpr uint32_t STORAGE_PROTOCOL_STATUS_INSUFFICIENT_RESOURCES = 0x7;
constexpr uint32_t STORAGE_PROTOCOL_STATUS_NOT_SUPPORTED = 0xFF;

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
constexpr uint16_t STORAGE_TEMPERATURE_THRESHOLD_FLAG_ADAPTER_REQUEST = 0x0001;

// Body of the "FIRMWARE" miniport request, after the SRB_IO_CONTROL header.
struct FirmwareRequestBlock {
    uint32_t Version;
    uint32_t Size;
    uint32_t Function;
    uint32_t Flags;
    uint32_t DataBufferOffset; // from the start of the SRB_IO_CONTROL header
    uint32_t DataBufferLength;
};
static_assert(sizeof(FirmwareRequestBlock) == 24);
constexpr uint32_t FIRMWARE_REQUEST_BLOCK_STRUCTURE_VERSION = 1;
constexpr uint32_t FIRMWARE_FUNCTION_GET_INFO = 1;
constexpr uint32_t FIRMWARE_FUNCTION_DOWNLOAD = 2;
constexpr uint32_t FIRMWARE_FUNCTION_ACTIVATE = 3;
constexpr uint32_t FIRMWARE_REQUEST_FLAG_CONTROLLER = 0x1;
constexpr uint32_t FIRMWARE_REQUEST_FLAG_LAST_SEGMENT = 0x2;
constexpr uint32_t FIRMWARE_REQUEST_FLAG_FIRST_SEGMENT = 0x4;
constexpr uint32_t FIRMWARE_REQUEST_FLAG_SWITCH_TO_EXISTING_FIRMWARE = 0x80000000u;

struct StorageFirmwareActivate {
    uint32_t Version;
    uint32_t Size;
    uint8_t SlotToActivate;
    uint8_t Reserved0[3];
};
static_assert(sizeof(StorageFirmwareActivate) == 12);
static_assert(offsetof(StorageFirmwareActivate, SlotToActivate) == 8);
#pragma pack(pop)

// STORAGE_FIRMWARE_DOWNLOAD: its 64-bit fields sit at 8 and 16 and the image at 24.
// Requests are decoded at these offsets; the callers' Size leaves out the image.
constexpr size_t STORAGE_FIRMWARE_DOWNLOAD_OFFSET = 8;
constexpr size_t STORAGE_FIRMWARE_DOWNLOAD_BUFFER_SIZE = 16;
constexpr size_t STORAGE_FIRMWARE_DOWNLOAD_IMAGE = 24;
constexpr uint32_t STORAGE_FIRMWARE_DOWNLOAD_STRUCTURE_VERSION = 1;
constexpr uint32_t STORAGE_FIRMWARE_ACTIVATE_STRUCTURE_VERSION = 1;

} // namespace kvsim::layout
