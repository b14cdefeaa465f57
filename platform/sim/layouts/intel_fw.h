#pragma once
// The Intel RST firmware miniport interface ("IntelFw "): an SRB_IO_CONTROL header,
// the addressed drive, a firmware request block and the firmware structure it points
// at. 32-bit layout.
#include <cstddef>
#include <cstdint>

#include "srb.h"

namespace kvsim::layout {

constexpr uint32_t kIntelFwControlCode = 0xF0000040u;
constexpr char kIntelFwSignature[8] = {'I', 'n', 't', 'e', 'l', 'F', 'w', ' '};

#pragma pack(push, 1)
struct FirmwareRequestBlock {
    uint32_t Version; // 1
    uint32_t Size;    // 24
    uint32_t Function;
    uint32_t Flags;
    uint32_t DataBufferOffset; // from the start of the request
    uint32_t DataBufferLength;
};

struct IntelFwRequest {
    SrbIoControl Header;
    uint8_t Version; // 1
    uint8_t PathId;
    uint8_t TargetId;
    uint8_t Lun;
    FirmwareRequestBlock Block;
};

struct StorageFirmwareSlotInfoV2 {
    uint8_t SlotNumber;
    uint8_t ReadOnly;
    uint8_t Reserved[6];
    uint8_t Revision[16]; // not terminated when full
};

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
    // StorageFirmwareSlotInfoV2 Slot[] follows
};

struct StorageFirmwareDownloadV2 {
    uint32_t Version; // 2
    uint32_t Size;    // 32
    uint64_t Offset;
    uint64_t BufferSize;
    uint8_t Slot;
    uint8_t Reserved[3];
    uint32_t ImageSize;
    // image chunk follows
};

struct StorageFirmwareActivate {
    uint32_t Version; // 1
    uint32_t Size;    // 12
    uint8_t SlotToActivate;
    uint8_t Reserved0[3];
};
#pragma pack(pop)

static_assert(sizeof(FirmwareRequestBlock) == 24);
static_assert(sizeof(IntelFwRequest) == 56);
static_assert(offsetof(IntelFwRequest, Block) == 32);
static_assert(sizeof(StorageFirmwareSlotInfoV2) == 24);
static_assert(sizeof(StorageFirmwareInfoV2) == 24);
static_assert(sizeof(StorageFirmwareDownloadV2) == 32);
static_assert(sizeof(StorageFirmwareActivate) == 12);

constexpr uint32_t kFirmwareRequestBlockStructureVersion = 1;
constexpr uint32_t kFirmwareFunctionGetInfo = 1;
constexpr uint32_t kFirmwareFunctionDownload = 2;
constexpr uint32_t kFirmwareFunctionActivate = 3;
constexpr uint32_t kFirmwareRequestFlagController = 0x00000001u;
constexpr uint32_t kStorageFirmwareInfoStructureVersionV2 = 2;
constexpr uint32_t kStorageFirmwareDownloadStructureVersionV2 = 2;
constexpr uint32_t kStorageFirmwareActivateStructureVersion = 1;
constexpr uint8_t kStorageFirmwareInfoInvalidSlot = 0xFF;

} // namespace kvsim::layout
