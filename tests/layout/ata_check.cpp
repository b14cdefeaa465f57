// Compile-only: our 32-bit definitions of the ATA pass-through request against the one
// the i686 mingw-w64 headers publish, and of the storage firmware and Intel RST
// firmware requests, which those headers do not carry, against the offsets this
// system's requests are built with.

// The Windows headers need windows.h first.
#include <windows.h>

#include <winioctl.h>

#include <ntddscsi.h>

#include <cstddef>

#include "sim/layouts/ata.h"
#include "sim/layouts/intel_fw.h"
#include "sim/layouts/storage_fw.h"

namespace L = kvsim::layout;

#define KV_SAME_FIELD(ours, theirs, field)                                                         \
    static_assert(offsetof(L::ours, field) == offsetof(::theirs, field), #ours "." #field);        \
    static_assert(sizeof(L::ours::field) == sizeof(::theirs::field), #ours "." #field " size")

static_assert(sizeof(void*) == 4, "the layout check is built for 32-bit Windows");

static_assert(sizeof(L::AtaPassThroughEx) == sizeof(::ATA_PASS_THROUGH_EX));
KV_SAME_FIELD(AtaPassThroughEx, ATA_PASS_THROUGH_EX, Length);
KV_SAME_FIELD(AtaPassThroughEx, ATA_PASS_THROUGH_EX, AtaFlags);
KV_SAME_FIELD(AtaPassThroughEx, ATA_PASS_THROUGH_EX, PathId);
KV_SAME_FIELD(AtaPassThroughEx, ATA_PASS_THROUGH_EX, TargetId);
KV_SAME_FIELD(AtaPassThroughEx, ATA_PASS_THROUGH_EX, Lun);
KV_SAME_FIELD(AtaPassThroughEx, ATA_PASS_THROUGH_EX, ReservedAsUchar);
KV_SAME_FIELD(AtaPassThroughEx, ATA_PASS_THROUGH_EX, DataTransferLength);
KV_SAME_FIELD(AtaPassThroughEx, ATA_PASS_THROUGH_EX, TimeOutValue);
KV_SAME_FIELD(AtaPassThroughEx, ATA_PASS_THROUGH_EX, ReservedAsUlong);
KV_SAME_FIELD(AtaPassThroughEx, ATA_PASS_THROUGH_EX, DataBufferOffset);
KV_SAME_FIELD(AtaPassThroughEx, ATA_PASS_THROUGH_EX, PreviousTaskFile);
KV_SAME_FIELD(AtaPassThroughEx, ATA_PASS_THROUGH_EX, CurrentTaskFile);
static_assert(L::kAtaFlagsDrdyRequired == ATA_FLAGS_DRDY_REQUIRED);
static_assert(L::kAtaFlagsDataIn == ATA_FLAGS_DATA_IN);
static_assert(L::kAtaFlagsDataOut == ATA_FLAGS_DATA_OUT);
static_assert(L::kAtaFlags48BitCommand == ATA_FLAGS_48BIT_COMMAND);
static_assert(L::kAtaFlagsUseDma == ATA_FLAGS_USE_DMA);

// The Intel RST request starts with the SRB_IO_CONTROL header.
static_assert(offsetof(L::IntelFwRequest, Header) == 0);
static_assert(sizeof(L::IntelFwRequest::Header) == sizeof(::SRB_IO_CONTROL));

// STORAGE_HW_FIRMWARE_*: the get-information query is 16 bytes and its answer with one
// slot 56, ActiveSlot at 10; the download has Slot at 12, Offset at 16, BufferSize at
// 24 and the image from 32 (Version 40); the activate is 16 bytes with Slot at 12.
static_assert(sizeof(L::StorageHwFirmwareInfoQuery) == 16);
static_assert(offsetof(L::StorageHwFirmwareInfoQuery, Flags) == 8);
static_assert(sizeof(L::StorageHwFirmwareInfo) == 56);
static_assert(offsetof(L::StorageHwFirmwareInfo, SlotCount) == 9);
static_assert(offsetof(L::StorageHwFirmwareInfo, ActiveSlot) == 10);
static_assert(offsetof(L::StorageHwFirmwareInfo, PendingActivateSlot) == 11);
static_assert(offsetof(L::StorageHwFirmwareInfo, ImagePayloadAlignment) == 16);
static_assert(offsetof(L::StorageHwFirmwareInfo, ImagePayloadMaxSize) == 20);
static_assert(offsetof(L::StorageHwFirmwareInfo, Slot) == 24);
static_assert(offsetof(L::StorageHwFirmwareSlotInfo, SlotNumber) == 8);
static_assert(offsetof(L::StorageHwFirmwareSlotInfo, Revision) == 16);
static_assert(sizeof(L::StorageHwFirmwareDownload) == 40);
static_assert(offsetof(L::StorageHwFirmwareDownload, Flags) == 8);
static_assert(offsetof(L::StorageHwFirmwareDownload, Slot) == 12);
static_assert(offsetof(L::StorageHwFirmwareDownload, Offset) == 16);
static_assert(offsetof(L::StorageHwFirmwareDownload, BufferSize) == 24);
static_assert(offsetof(L::StorageHwFirmwareDownload, ImageBuffer) == 32);
static_assert(sizeof(L::StorageHwFirmwareActivate) == 16);
static_assert(offsetof(L::StorageHwFirmwareActivate, Slot) == 12);

// "IntelFw ": version and address at 28 to 31, the request block at 32 (Function at
// 40, Flags 44, DataBufferOffset 48, DataBufferLength 52), the structure at 56.
static_assert(offsetof(L::IntelFwRequest, Version) == 28);
static_assert(offsetof(L::IntelFwRequest, PathId) == 29);
static_assert(offsetof(L::IntelFwRequest, TargetId) == 30);
static_assert(offsetof(L::IntelFwRequest, Lun) == 31);
static_assert(offsetof(L::IntelFwRequest, Block) + offsetof(L::FirmwareRequestBlock, Function) ==
              40);
static_assert(offsetof(L::IntelFwRequest, Block) + offsetof(L::FirmwareRequestBlock, Flags) == 44);
static_assert(offsetof(L::IntelFwRequest, Block) +
                  offsetof(L::FirmwareRequestBlock, DataBufferOffset) ==
              48);
static_assert(offsetof(L::IntelFwRequest, Block) +
                  offsetof(L::FirmwareRequestBlock, DataBufferLength) ==
              52);
static_assert(sizeof(L::IntelFwRequest) == 56);
// Information, version 2: SlotCount at 65, ActiveSlot 66, PendingActivateSlot 67,
// FirmwareShared 68, ImagePayloadAlignment 72, ImagePayloadMaxSize 76, 24-byte slot
// entries from 80 with the revision at 8 in each.
static_assert(56 + offsetof(L::StorageFirmwareInfoV2, SlotCount) == 65);
static_assert(56 + offsetof(L::StorageFirmwareInfoV2, ActiveSlot) == 66);
static_assert(56 + offsetof(L::StorageFirmwareInfoV2, PendingActivateSlot) == 67);
static_assert(56 + offsetof(L::StorageFirmwareInfoV2, FirmwareShared) == 68);
static_assert(56 + offsetof(L::StorageFirmwareInfoV2, ImagePayloadAlignment) == 72);
static_assert(56 + offsetof(L::StorageFirmwareInfoV2, ImagePayloadMaxSize) == 76);
static_assert(56 + sizeof(L::StorageFirmwareInfoV2) == 80);
static_assert(sizeof(L::StorageFirmwareSlotInfoV2) == 24);
static_assert(offsetof(L::StorageFirmwareSlotInfoV2, Revision) == 8);
// Download, version 2: Offset at 64, BufferSize 72, Slot 80, ImageSize 84, data at 88.
static_assert(56 + offsetof(L::StorageFirmwareDownloadV2, Offset) == 64);
static_assert(56 + offsetof(L::StorageFirmwareDownloadV2, BufferSize) == 72);
static_assert(56 + offsetof(L::StorageFirmwareDownloadV2, Slot) == 80);
static_assert(56 + offsetof(L::StorageFirmwareDownloadV2, ImageSize) == 84);
static_assert(56 + sizeof(L::StorageFirmwareDownloadV2) == 88);
// Activate: SlotToActivate at 64, 68 bytes in all.
static_assert(56 + offsetof(L::StorageFirmwareActivate, SlotToActivate) == 64);
static_assert(56 + sizeof(L::StorageFirmwareActivate) == 68);
