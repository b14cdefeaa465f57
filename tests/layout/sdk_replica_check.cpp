// Compile-only: the Windows SDK structures the mingw-w64 headers do not carry, written
// here as the SDK declares them (natural alignment, no packing), so that the i686
// compiler works out their 32-bit offsets, padding and sizes; the simulator's own
// byte-exact definitions must agree with them. These are the storage firmware requests
// (winioctl.h of the SDK) and the firmware request of the storage miniports
// (ntddscsi.h of the SDK), with its download structure in both versions.
#include <windows.h>

#include <cstddef>

#include "sim/layouts/firmware_request.h"
#include "sim/layouts/storage_fw.h"

namespace L = kvsim::layout;

static_assert(sizeof(void*) == 4, "the layout check is built for 32-bit Windows");

namespace sdk {

struct STORAGE_HW_FIRMWARE_INFO_QUERY {
    ULONG Version;
    ULONG Size;
    ULONG Flags;
    ULONG Reserved;
};

struct STORAGE_HW_FIRMWARE_SLOT_INFO {
    ULONG Version;
    ULONG Size;
    UCHAR SlotNumber;
    UCHAR ReadOnly : 1;
    UCHAR Reserved0 : 7;
    UCHAR Reserved1[6];
    UCHAR Revision[16];
};

struct STORAGE_HW_FIRMWARE_INFO {
    ULONG Version;
    ULONG Size;
    UCHAR SupportUpgrade : 1;
    UCHAR Reserved0 : 7;
    UCHAR SlotCount;
    UCHAR ActiveSlot;
    UCHAR PendingActivateSlot;
    BOOLEAN FirmwareShared;
    UCHAR Reserved[3];
    ULONG ImagePayloadAlignment;
    ULONG ImagePayloadMaxSize;
    STORAGE_HW_FIRMWARE_SLOT_INFO Slot[ANYSIZE_ARRAY];
};

struct STORAGE_HW_FIRMWARE_DOWNLOAD {
    ULONG Version;
    ULONG Size;
    ULONG Flags;
    UCHAR Slot;
    UCHAR Reserved[3];
    ULONGLONG Offset;
    ULONGLONG BufferSize;
    UCHAR ImageBuffer[ANYSIZE_ARRAY];
};

struct STORAGE_HW_FIRMWARE_ACTIVATE {
    ULONG Version;
    ULONG Size;
    ULONG Flags;
    UCHAR Slot;
    UCHAR Reserved0[3];
};

struct FIRMWARE_REQUEST_BLOCK {
    ULONG Version;
    ULONG Size;
    ULONG Function;
    ULONG Flags;
    ULONG DataBufferOffset;
    ULONG DataBufferLength;
};

struct STORAGE_FIRMWARE_SLOT_INFO_V2 {
    UCHAR SlotNumber;
    BOOLEAN ReadOnly;
    UCHAR Reserved[6];
    UCHAR Revision[16];
};

struct STORAGE_FIRMWARE_INFO_V2 {
    ULONG Version;
    ULONG Size;
    BOOLEAN UpgradeSupport;
    UCHAR SlotCount;
    UCHAR ActiveSlot;
    UCHAR PendingActivateSlot;
    BOOLEAN FirmwareShared;
    UCHAR Reserved[3];
    ULONG ImagePayloadAlignment;
    ULONG ImagePayloadMaxSize;
    STORAGE_FIRMWARE_SLOT_INFO_V2 Slot[ANYSIZE_ARRAY];
};

struct STORAGE_FIRMWARE_DOWNLOAD {
    ULONG Version;
    ULONG Size;
    ULONGLONG Offset;
    ULONGLONG BufferSize;
    UCHAR ImageBuffer[ANYSIZE_ARRAY];
};

struct STORAGE_FIRMWARE_DOWNLOAD_V2 {
    ULONG Version;
    ULONG Size;
    ULONGLONG Offset;
    ULONGLONG BufferSize;
    UCHAR Slot;
    UCHAR Reserved[3];
    ULONG ImageSize;
    UCHAR ImageBuffer[ANYSIZE_ARRAY];
};

struct STORAGE_FIRMWARE_ACTIVATE {
    ULONG Version;
    ULONG Size;
    UCHAR SlotToActivate;
    UCHAR Reserved0[3];
};

} // namespace sdk

#define KV_SAME(ours, theirs, field)                                                               \
    static_assert(offsetof(L::ours, field) == offsetof(sdk::theirs, field), #ours "." #field)

// The sizes Windows publishes for these structures (the Version the callers put in)
// include the padding after the one-element array.
static_assert(sizeof(sdk::STORAGE_HW_FIRMWARE_DOWNLOAD) == 40);
static_assert(sizeof(L::StorageHwFirmwareDownload) == sizeof(sdk::STORAGE_HW_FIRMWARE_DOWNLOAD));
KV_SAME(StorageHwFirmwareDownload, STORAGE_HW_FIRMWARE_DOWNLOAD, Flags);
KV_SAME(StorageHwFirmwareDownload, STORAGE_HW_FIRMWARE_DOWNLOAD, Slot);
KV_SAME(StorageHwFirmwareDownload, STORAGE_HW_FIRMWARE_DOWNLOAD, Offset);
KV_SAME(StorageHwFirmwareDownload, STORAGE_HW_FIRMWARE_DOWNLOAD, BufferSize);
KV_SAME(StorageHwFirmwareDownload, STORAGE_HW_FIRMWARE_DOWNLOAD, ImageBuffer);
static_assert(L::kHwFirmwareDownloadImageOffset ==
              offsetof(sdk::STORAGE_HW_FIRMWARE_DOWNLOAD, ImageBuffer));

static_assert(sizeof(L::StorageHwFirmwareInfoQuery) == sizeof(sdk::STORAGE_HW_FIRMWARE_INFO_QUERY));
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
static_assert(L::kHwFirmwareInfoSlotsOffset == offsetof(sdk::STORAGE_HW_FIRMWARE_INFO, Slot));
static_assert(sizeof(L::StorageHwFirmwareActivate) == sizeof(sdk::STORAGE_HW_FIRMWARE_ACTIVATE));
KV_SAME(StorageHwFirmwareActivate, STORAGE_HW_FIRMWARE_ACTIVATE, Flags);
KV_SAME(StorageHwFirmwareActivate, STORAGE_HW_FIRMWARE_ACTIVATE, Slot);

static_assert(sizeof(L::FirmwareRequestBlock) == sizeof(sdk::FIRMWARE_REQUEST_BLOCK));
KV_SAME(FirmwareRequestBlock, FIRMWARE_REQUEST_BLOCK, Function);
KV_SAME(FirmwareRequestBlock, FIRMWARE_REQUEST_BLOCK, Flags);
KV_SAME(FirmwareRequestBlock, FIRMWARE_REQUEST_BLOCK, DataBufferOffset);
KV_SAME(FirmwareRequestBlock, FIRMWARE_REQUEST_BLOCK, DataBufferLength);
static_assert(sizeof(L::StorageFirmwareSlotInfoV2) == sizeof(sdk::STORAGE_FIRMWARE_SLOT_INFO_V2));
KV_SAME(StorageFirmwareSlotInfoV2, STORAGE_FIRMWARE_SLOT_INFO_V2, Revision);
static_assert(offsetof(sdk::STORAGE_FIRMWARE_INFO_V2, Slot) == sizeof(L::StorageFirmwareInfoV2));
KV_SAME(StorageFirmwareInfoV2, STORAGE_FIRMWARE_INFO_V2, SlotCount);
KV_SAME(StorageFirmwareInfoV2, STORAGE_FIRMWARE_INFO_V2, ActiveSlot);
KV_SAME(StorageFirmwareInfoV2, STORAGE_FIRMWARE_INFO_V2, PendingActivateSlot);
KV_SAME(StorageFirmwareInfoV2, STORAGE_FIRMWARE_INFO_V2, ImagePayloadAlignment);
KV_SAME(StorageFirmwareInfoV2, STORAGE_FIRMWARE_INFO_V2, ImagePayloadMaxSize);
KV_SAME(StorageFirmwareDownload, STORAGE_FIRMWARE_DOWNLOAD, Offset);
KV_SAME(StorageFirmwareDownload, STORAGE_FIRMWARE_DOWNLOAD, BufferSize);
static_assert(L::kStorageFirmwareDownloadImage ==
              offsetof(sdk::STORAGE_FIRMWARE_DOWNLOAD, ImageBuffer));
KV_SAME(StorageFirmwareDownloadV2, STORAGE_FIRMWARE_DOWNLOAD_V2, Offset);
KV_SAME(StorageFirmwareDownloadV2, STORAGE_FIRMWARE_DOWNLOAD_V2, BufferSize);
KV_SAME(StorageFirmwareDownloadV2, STORAGE_FIRMWARE_DOWNLOAD_V2, Slot);
KV_SAME(StorageFirmwareDownloadV2, STORAGE_FIRMWARE_DOWNLOAD_V2, ImageSize);
static_assert(L::kStorageFirmwareDownloadV2Image ==
              offsetof(sdk::STORAGE_FIRMWARE_DOWNLOAD_V2, ImageBuffer));
static_assert(sizeof(L::StorageFirmwareActivate) == sizeof(sdk::STORAGE_FIRMWARE_ACTIVATE));
KV_SAME(StorageFirmwareActivate, STORAGE_FIRMWARE_ACTIVATE, SlotToActivate);
