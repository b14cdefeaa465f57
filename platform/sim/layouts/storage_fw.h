#pragma once
// The Windows storage firmware requests (IOCTL_STORAGE_FIRMWARE_GET_INFO, _DOWNLOAD,
// _ACTIVATE) at their 32-bit offsets. The structures end in a variable array; its
// offset is given separately because the published sizes include one padded element.
#include <cstddef>
#include <cstdint>

namespace kvsim::layout {

#pragma pack(push, 1)
struct StorageHwFirmwareInfoQuery {
    uint32_t Version; // sizeof the query, 16
    uint32_t Size;
    uint32_t Flags;
    uint32_t Reserved;
};

struct StorageHwFirmwareSlotInfo {
    uint32_t Version; // sizeof the slot info, 32
    uint32_t Size;
    uint8_t SlotNumber;
    uint8_t ReadOnly; // bit 0
    uint8_t Reserved0[6];
    uint8_t Revision[16]; // not terminated when full
};

struct StorageHwFirmwareInfo {
    uint32_t Version;       // sizeof the structure with one slot entry, 56
    uint32_t Size;          // bytes the whole answer needs
    uint8_t SupportUpgrade; // bit 0
    uint8_t SlotCount;
    uint8_t ActiveSlot;
    uint8_t PendingActivateSlot;
    uint8_t FirmwareShared;
    uint8_t Reserved[3];
    uint32_t ImagePayloadAlignment;
    uint32_t ImagePayloadMaxSize;
    StorageHwFirmwareSlotInfo Slot[1];
};

struct StorageHwFirmwareDownload {
    uint32_t Version; // sizeof the structure, 40
    uint32_t Size;    // bytes of the request including the image chunk
    uint32_t Flags;
    uint8_t Slot;
    uint8_t Reserved[3];
    uint64_t Offset;     // byte offset of the chunk in the image
    uint64_t BufferSize; // chunk length
    uint8_t ImageBuffer[1];
    uint8_t Padding[7];
};

struct StorageHwFirmwareActivate {
    uint32_t Version; // sizeof the structure, 16
    uint32_t Size;
    uint32_t Flags;
    uint8_t Slot;
    uint8_t Reserved0[3];
};
#pragma pack(pop)

static_assert(sizeof(StorageHwFirmwareInfoQuery) == 16);
static_assert(sizeof(StorageHwFirmwareSlotInfo) == 32);
static_assert(sizeof(StorageHwFirmwareInfo) == 56);
static_assert(sizeof(StorageHwFirmwareDownload) == 40);
static_assert(sizeof(StorageHwFirmwareActivate) == 16);

constexpr size_t kHwFirmwareInfoSlotsOffset = offsetof(StorageHwFirmwareInfo, Slot); // 24
constexpr size_t kHwFirmwareDownloadImageOffset =
    offsetof(StorageHwFirmwareDownload, ImageBuffer); // 32

constexpr uint32_t kStorageHwFirmwareRequestFlagController = 0x00000001u;
constexpr uint32_t kStorageHwFirmwareRequestFlagLastSegment = 0x00000002u;
constexpr uint32_t kStorageHwFirmwareRequestFlagFirstSegment = 0x00000004u;
constexpr uint32_t kStorageHwFirmwareRequestFlagReplaceExistingImage = 0x40000000u;
constexpr uint32_t kStorageHwFirmwareRequestFlagSwitchToExistingFirmware = 0x80000000u;
constexpr uint8_t kStorageHwFirmwareInvalidSlot = 0xFF;

} // namespace kvsim::layout
