// Compile-only: the simulator's byte-exact definitions of the Windows SDK structures
// the mingw-w64 headers lack against the compiler-laid replicas of sdk_replicas.h.
#include <windows.h>

#include <cstddef>

#include "sdk_replicas.h"

#include "sim/layouts/firmware_request.h"
#include "sim/layouts/storage_fw.h"

namespace L = kvsim::layout;

// The replicas hold no pointers, but their padding follows the alignment rules of the target, so
// the check is tied to the ABI being simulated.
static_assert(sizeof(void*) == 4, "the layout check is built for 32-bit Windows");

// Takes two type names because ours are spelled differently from the SDK's. It compares offsets
// only; widths are covered indirectly, by the offset of the next field and by the sizeof asserts.
#define KV_SAME(ours, theirs, field)                                                               \
    static_assert(offsetof(L::ours, field) == offsetof(sdk::theirs, field), #ours "." #field)

// The sizes Windows publishes for these structures (the Version the callers put in)
// include the padding after the one-element array.
static_assert(sizeof(sdk::STORAGE_HW_FIRMWARE_DOWNLOAD) == 40);
// The fields end at 32, the one-byte array makes 33, and the 8-byte alignment of ULONGLONG rounds
// that up to 40. With 4-byte alignment it would be 36.
static_assert(sizeof(L::StorageHwFirmwareDownload) == sizeof(sdk::STORAGE_HW_FIRMWARE_DOWNLOAD));
KV_SAME(StorageHwFirmwareDownload, STORAGE_HW_FIRMWARE_DOWNLOAD, Flags);
KV_SAME(StorageHwFirmwareDownload, STORAGE_HW_FIRMWARE_DOWNLOAD, Slot);
KV_SAME(StorageHwFirmwareDownload, STORAGE_HW_FIRMWARE_DOWNLOAD, Offset);
KV_SAME(StorageHwFirmwareDownload, STORAGE_HW_FIRMWARE_DOWNLOAD, BufferSize);
KV_SAME(StorageHwFirmwareDownload, STORAGE_HW_FIRMWARE_DOWNLOAD, ImageBuffer);
// Image bytes start at 32, inside the 40 bytes of sizeof, so code must locate them by this
// constant and not by the structure's size.
static_assert(L::kHwFirmwareDownloadImageOffset ==
              offsetof(sdk::STORAGE_HW_FIRMWARE_DOWNLOAD, ImageBuffer));

static_assert(sizeof(L::StorageHwFirmwareInfoQuery) == sizeof(sdk::STORAGE_HW_FIRMWARE_INFO_QUERY));
// ReadOnly is a bit field in the replica and offsetof cannot be applied to it. The offset of
// Revision, 16, and the total of 32 still fix the space around it.
static_assert(sizeof(L::StorageHwFirmwareSlotInfo) == sizeof(sdk::STORAGE_HW_FIRMWARE_SLOT_INFO));
KV_SAME(StorageHwFirmwareSlotInfo, STORAGE_HW_FIRMWARE_SLOT_INFO, SlotNumber);
KV_SAME(StorageHwFirmwareSlotInfo, STORAGE_HW_FIRMWARE_SLOT_INFO, Revision);
static_assert(sizeof(L::StorageHwFirmwareInfo) == sizeof(sdk::STORAGE_HW_FIRMWARE_INFO));
KV_SAME(StorageHwFirmwareInfo, STORAGE_HW_FIRMWARE_INFO, SlotCount);
KV_SAME(StorageHwFirmwareInfo, STORAGE_HW_FIRMWARE_INFO, ActiveSlot);
KV_SAME(StorageHwFirmwareInfo, STORAGE_HW_FIRMWARE_INFO, PendingActivateSlot);
KV_SAME(StorageHwFirmwareInfo, STORAGE_HW_FIRMWARE_INFO, FirmwareShared);
KV_SAME(StorageHwFirmwareInfo, STORAGE_HW_FIRMWARE_INFO, ImagePayloadAlignment);
KV_SAME(StorageHwFirmwareInfo, STORAGE_HW_FIRMWARE_INFO, ImagePayloadMaxSize);
KV_SAME(StorageHwFirmwareInfo, STORAGE_HW_FIRMWARE_INFO, Slot);
// Slot n begins at this offset plus n times the slot size: 24 + 2 * 32 = 88 for slot 2.
static_assert(L::kHwFirmwareInfoSlotsOffset == offsetof(sdk::STORAGE_HW_FIRMWARE_INFO, Slot));
static_assert(sizeof(L::StorageHwFirmwareActivate) == sizeof(sdk::STORAGE_HW_FIRMWARE_ACTIVATE));
KV_SAME(StorageHwFirmwareActivate, STORAGE_HW_FIRMWARE_ACTIVATE, Flags);
KV_SAME(StorageHwFirmwareActivate, STORAGE_HW_FIRMWARE_ACTIVATE, Slot);

static_assert(sizeof(L::FirmwareRequestBlock) == sizeof(sdk::FIRMWARE_REQUEST_BLOCK));
KV_SAME(FirmwareRequestBlock, FIRMWARE_REQUEST_BLOCK, Function);
KV_SAME(FirmwareRequestBlock, FIRMWARE_REQUEST_BLOCK, Flags);
KV_SAME(FirmwareRequestBlock, FIRMWARE_REQUEST_BLOCK, DataBufferOffset);
KV_SAME(FirmwareRequestBlock, FIRMWARE_REQUEST_BLOCK, DataBufferLength);
// Unlike the slot entry above, this one has no Version and Size of its own: Revision is at 8 and
// an entry takes 24 bytes.
static_assert(sizeof(L::StorageFirmwareSlotInfoV2) == sizeof(sdk::STORAGE_FIRMWARE_SLOT_INFO_V2));
KV_SAME(StorageFirmwareSlotInfoV2, STORAGE_FIRMWARE_SLOT_INFO_V2, Revision);
// Our structure stops where the slot array begins, so its size is compared with the offset of Slot
// (24) and not with the replica's sizeof, which includes one entry.
static_assert(offsetof(sdk::STORAGE_FIRMWARE_INFO_V2, Slot) == sizeof(L::StorageFirmwareInfoV2));
KV_SAME(StorageFirmwareInfoV2, STORAGE_FIRMWARE_INFO_V2, SlotCount);
KV_SAME(StorageFirmwareInfoV2, STORAGE_FIRMWARE_INFO_V2, ActiveSlot);
KV_SAME(StorageFirmwareInfoV2, STORAGE_FIRMWARE_INFO_V2, PendingActivateSlot);
KV_SAME(StorageFirmwareInfoV2, STORAGE_FIRMWARE_INFO_V2, ImagePayloadAlignment);
KV_SAME(StorageFirmwareInfoV2, STORAGE_FIRMWARE_INFO_V2, ImagePayloadMaxSize);
KV_SAME(StorageFirmwareDownload, STORAGE_FIRMWARE_DOWNLOAD, Offset);
KV_SAME(StorageFirmwareDownload, STORAGE_FIRMWARE_DOWNLOAD, BufferSize);
// The image follows BufferSize directly, at 24.
static_assert(L::kStorageFirmwareDownloadImage ==
              offsetof(sdk::STORAGE_FIRMWARE_DOWNLOAD, ImageBuffer));
KV_SAME(StorageFirmwareDownloadV2, STORAGE_FIRMWARE_DOWNLOAD_V2, Offset);
KV_SAME(StorageFirmwareDownloadV2, STORAGE_FIRMWARE_DOWNLOAD_V2, BufferSize);
KV_SAME(StorageFirmwareDownloadV2, STORAGE_FIRMWARE_DOWNLOAD_V2, Slot);
KV_SAME(StorageFirmwareDownloadV2, STORAGE_FIRMWARE_DOWNLOAD_V2, ImageSize);
// Slot, its three reserved bytes and ImageSize push the image to 32, eight bytes later than in the
// first version. The two constants are not interchangeable.
static_assert(L::kStorageFirmwareDownloadV2Image ==
              offsetof(sdk::STORAGE_FIRMWARE_DOWNLOAD_V2, ImageBuffer));
// Twelve bytes, with SlotToActivate at 8; there is no Flags field here, so the slot lies four
// bytes earlier than in StorageHwFirmwareActivate.
static_assert(sizeof(L::StorageFirmwareActivate) == sizeof(sdk::STORAGE_FIRMWARE_ACTIVATE));
KV_SAME(StorageFirmwareActivate, STORAGE_FIRMWARE_ACTIVATE, SlotToActivate);
