#pragma once
// The firmware request of the storage miniports (SRB_IO_CONTROL signature "FIRMWARE",
// and the Intel RST "IntelFw " request that wraps the same block) and the storage
// firmware structures it points at, in their 32-bit layouts. One place for both
// carriers, so that tests/layout checks them together.
#include <cstddef>
#include <cstdint>

namespace kvsim::layout {

#pragma pack(push, 4)
// FIRMWARE_REQUEST_BLOCK.
struct FirmwareRequestBlock {
    uint32_t Version; // 1
    uint32_t Size;    // 24
    uint32_t Function;
    uint32_t Flags;
    uint32_t DataBufferOffset; // from the start of the SRB_IO_CONTROL header
    uint32_t DataBufferLength;
};
static_assert(sizeof(FirmwareRequestBlock) == 24);

constexpr uint32_t kFirmwareRequestBlockStructureVersion = 1;
constexpr uint32_t kFirmwareFunctionGetInfo = 1;
constexpr uint32_t kFirmwareFunctionDownload = 2;
constexpr uint32_t kFirmwareFunctionActivate = 3;
constexpr uint32_t kFirmwareRequestFlagController = 0x00000001u;
constexpr uint32_t kFirmwareRequestFlagLastSegment = 0x00000002u;
constexpr uint32_t kFirmwareRequestFlagFirstSegment = 0x00000004u;
constexpr uint32_t kFirmwareRequestFlagSwitchToExistingFirmware = 0x80000000u;

// STORAGE_FIRMWARE_SLOT_INFO_V2 and STORAGE_FIRMWARE_INFO_V2 (the slots follow it).
struct StorageFirmwareSlotInfoV2 {
    uint8_t SlotNumber;
    uint8_t ReadOnly;
    uint8_t Reserved[6];
    uint8_t Revision[16]; // not terminated when full
};
static_assert(sizeof(StorageFirmwareSlotInfoV2) == 24);

struct StorageFirmwareInfoV2 {
    uint32_t Version; // 2
    uint32_t Size;    // 24
    uint8_t UpgradeSupport;
    uint8_t SlotCount;
    uint8_t ActiveSlot;
    uint8_t PendingActivateSlot;
    uint8_t FirmwareShared;
    uint8_t Reserved[3];
    uint32_t ImagePayloadAlignment;
    uint32_t ImagePayloadMaxSize;
};
static_assert(sizeof(StorageFirmwareInfoV2) == 24);

// STORAGE_FIRMWARE_DOWNLOAD (version 1): the image follows at 24. Callers' Size may
// leave the image out.
struct StorageFirmwareDownload {
    uint32_t Version; // 1
    uint32_t Size;
    uint64_t Offset;
    uint64_t BufferSize;
};
static_assert(sizeof(StorageFirmwareDownload) == 24);
static_assert(offsetof(StorageFirmwareDownload, Offset) == 8);
static_assert(offsetof(StorageFirmwareDownload, BufferSize) == 16);

// STORAGE_FIRMWARE_DOWNLOAD_V2: the slot and the whole image's size, the chunk at 32.
struct StorageFirmwareDownloadV2 {
    uint32_t Version; // 2
    uint32_t Size;    // 32
    uint64_t Offset;
    uint64_t BufferSize;
    uint8_t Slot;
    uint8_t Reserved[3];
    uint32_t ImageSize;
};
static_assert(sizeof(StorageFirmwareDownloadV2) == 32);
static_assert(offsetof(StorageFirmwareDownloadV2, Slot) == 24);
static_assert(offsetof(StorageFirmwareDownloadV2, ImageSize) == 28);

struct StorageFirmwareActivate {
    uint32_t Version; // 1
    uint32_t Size;    // 12
    uint8_t SlotToActivate;
    uint8_t Reserved0[3];
};
static_assert(sizeof(StorageFirmwareActivate) == 12);
static_assert(offsetof(StorageFirmwareActivate, SlotToActivate) == 8);
#pragma pack(pop)

// Where the image starts in each version of the download structure.
constexpr size_t kStorageFirmwareDownloadImage = sizeof(StorageFirmwareDownload);
constexpr size_t kStorageFirmwareDownloadV2Image = sizeof(StorageFirmwareDownloadV2);

constexpr uint32_t kStorageFirmwareInfoStructureVersionV2 = 2;
constexpr uint32_t kStorageFirmwareDownloadStructureVersion = 1;
constexpr uint32_t kStorageFirmwareDownloadStructureVersionV2 = 2;
constexpr uint32_t kStorageFirmwareActivateStructureVersion = 1;
constexpr uint8_t kStorageFirmwareInfoInvalidSlot = 0xFF;

} // namespace kvsim::layout
