// Compile-only: our 32-bit definitions of the requests that carry NVMe commands,
// against the i686 mingw-w64 headers where they publish them, and against the
// sizes and offsets Windows documents where they do not.
// windows.h first: the others build on its types.
#include <windows.h>

#include <ntddscsi.h>
#include <winioctl.h>

#include <cstddef>

#include "sim/layouts/srb.h"
#include "sim/layouts/storage_nvme.h"

namespace L = kvsim::layout;

// The leading :: picks the header's global type, while L:: picks ours. An offset mismatch names
// the field alone and a width mismatch adds "size", so the build error tells which of the two
// moved.
#define KV_SAME_FIELD(ours, theirs, field)                                                         \
    static_assert(offsetof(L::ours, field) == offsetof(::theirs, field), #ours "." #field);        \
    static_assert(sizeof(L::ours::field) == sizeof(::theirs::field), #ours "." #field " size")

// Stops a 64-bit build here, since the numbers below are meant for the 32-bit layout and agreement
// on another target would prove nothing about it.
static_assert(sizeof(void*) == 4, "the layout check is built for 32-bit Windows");

// The six fields below account for the whole header: 4 + 8 + 4 + 4 + 4 + 4 = 28 bytes, with no
// padding left over.
static_assert(sizeof(L::SrbIoControl) == sizeof(::SRB_IO_CONTROL));
KV_SAME_FIELD(SrbIoControl, SRB_IO_CONTROL, HeaderLength);
KV_SAME_FIELD(SrbIoControl, SRB_IO_CONTROL, Signature);
KV_SAME_FIELD(SrbIoControl, SRB_IO_CONTROL, Timeout);
KV_SAME_FIELD(SrbIoControl, SRB_IO_CONTROL, ControlCode);
KV_SAME_FIELD(SrbIoControl, SRB_IO_CONTROL, ReturnCode);
KV_SAME_FIELD(SrbIoControl, SRB_IO_CONTROL, Length);

KV_SAME_FIELD(StoragePropertyQuery, STORAGE_PROPERTY_QUERY, PropertyId);
KV_SAME_FIELD(StoragePropertyQuery, STORAGE_PROPERTY_QUERY, QueryType);
// The parameters start at this offset, not at sizeof: the Windows structure ends in a one-byte
// placeholder array plus padding, so its size lies past the point where the protocol data has to
// begin.
static_assert(L::kStoragePropertyQueryParameters ==
              offsetof(::STORAGE_PROPERTY_QUERY, AdditionalParameters));
// These are enumerators in the header, so a wrong constant would still compile elsewhere and would
// quietly ask for a different property or query type.
static_assert(L::kStorageDeviceProperty == ::StorageDeviceProperty);
static_assert(L::kStorageAdapterProtocolSpecificProperty ==
              ::StorageAdapterProtocolSpecificProperty);
static_assert(L::kStorageDeviceProtocolSpecificProperty == ::StorageDeviceProtocolSpecificProperty);
static_assert(L::kPropertyStandardQuery == ::PropertyStandardQuery);
static_assert(L::kPropertyExistsQuery == ::PropertyExistsQuery);

// Ten 4-byte fields give 40 bytes. All ten are compared below, because two swapped neighbours of
// equal width would leave the total the same.
static_assert(sizeof(L::StorageProtocolSpecificData) == sizeof(::STORAGE_PROTOCOL_SPECIFIC_DATA));
KV_SAME_FIELD(StorageProtocolSpecificData, STORAGE_PROTOCOL_SPECIFIC_DATA, ProtocolType);
KV_SAME_FIELD(StorageProtocolSpecificData, STORAGE_PROTOCOL_SPECIFIC_DATA, DataType);
KV_SAME_FIELD(StorageProtocolSpecificData, STORAGE_PROTOCOL_SPECIFIC_DATA,
              ProtocolDataRequestValue);
KV_SAME_FIELD(StorageProtocolSpecificData, STORAGE_PROTOCOL_SPECIFIC_DATA,
              ProtocolDataRequestSubValue);
KV_SAME_FIELD(StorageProtocolSpecificData, STORAGE_PROTOCOL_SPECIFIC_DATA, ProtocolDataOffset);
KV_SAME_FIELD(StorageProtocolSpecificData, STORAGE_PROTOCOL_SPECIFIC_DATA, ProtocolDataLength);
KV_SAME_FIELD(StorageProtocolSpecificData, STORAGE_PROTOCOL_SPECIFIC_DATA, FixedProtocolReturnData);
KV_SAME_FIELD(StorageProtocolSpecificData, STORAGE_PROTOCOL_SPECIFIC_DATA,
              ProtocolDataRequestSubValue2);
KV_SAME_FIELD(StorageProtocolSpecificData, STORAGE_PROTOCOL_SPECIFIC_DATA,
              ProtocolDataRequestSubValue3);
KV_SAME_FIELD(StorageProtocolSpecificData, STORAGE_PROTOCOL_SPECIFIC_DATA,
              ProtocolDataRequestSubValue4);
// Version and Size take the first 8 bytes and the 40-byte protocol data follows, which makes 48.
static_assert(sizeof(L::StorageProtocolDataDescriptor) ==
              sizeof(::STORAGE_PROTOCOL_DATA_DESCRIPTOR));
KV_SAME_FIELD(StorageProtocolDataDescriptor, STORAGE_PROTOCOL_DATA_DESCRIPTOR, Version);
KV_SAME_FIELD(StorageProtocolDataDescriptor, STORAGE_PROTOCOL_DATA_DESCRIPTOR, Size);
KV_SAME_FIELD(StorageProtocolDataDescriptor, STORAGE_PROTOCOL_DATA_DESCRIPTOR,
              ProtocolSpecificData);
static_assert(L::kProtocolTypeNvme == ::ProtocolTypeNvme);
static_assert(L::kNvmeDataTypeIdentify == ::NVMeDataTypeIdentify);
static_assert(L::kNvmeDataTypeLogPage == ::NVMeDataTypeLogPage);
static_assert(L::kNvmeDataTypeFeature == ::NVMeDataTypeFeature);

// Not in these headers: the storage protocol command, as Windows documents it, with
// the fields the NVMe requests use.
static_assert(sizeof(L::StorageProtocolCommand) == 84);
// With no header structure to compare, literal offsets stand in. From here to
// DataFromDeviceBufferOffset at 52 they rise in steps of 4, so a missing or doubled field shifts
// all those after it.
static_assert(offsetof(L::StorageProtocolCommand, Length) == 4);
static_assert(offsetof(L::StorageProtocolCommand, ProtocolType) == 8);
static_assert(offsetof(L::StorageProtocolCommand, Flags) == 12);
static_assert(offsetof(L::StorageProtocolCommand, ReturnStatus) == 16);
static_assert(offsetof(L::StorageProtocolCommand, ErrorCode) == 20);
static_assert(offsetof(L::StorageProtocolCommand, CommandLength) == 24);
static_assert(offsetof(L::StorageProtocolCommand, ErrorInfoLength) == 28);
static_assert(offsetof(L::StorageProtocolCommand, DataToDeviceTransferLength) == 32);
static_assert(offsetof(L::StorageProtocolCommand, DataFromDeviceTransferLength) == 36);
static_assert(offsetof(L::StorageProtocolCommand, TimeOutValue) == 40);
static_assert(offsetof(L::StorageProtocolCommand, ErrorInfoOffset) == 44);
static_assert(offsetof(L::StorageProtocolCommand, DataToDeviceBufferOffset) == 48);
static_assert(offsetof(L::StorageProtocolCommand, DataFromDeviceBufferOffset) == 52);
static_assert(offsetof(L::StorageProtocolCommand, CommandSpecific) == 56);
// The steps are wider here: bytes 60 to 63 before this field and 68 to 79 after it belong to
// members not asserted, and dropping their space would move Command.
static_assert(offsetof(L::StorageProtocolCommand, FixedProtocolReturnData) == 64);
// The command bytes begin inside the 84-byte structure. Placing them after sizeof would put them 4
// bytes too late.
static_assert(offsetof(L::StorageProtocolCommand, Command) == 80);

static_assert(sizeof(L::StorageTemperatureThreshold) == 16);
static_assert(offsetof(L::StorageTemperatureThreshold, Size) == 4);
// From here the fields are 2 bytes apart, so widening one to 4 bytes would push the next out of
// place.
static_assert(offsetof(L::StorageTemperatureThreshold, Flags) == 8);
static_assert(offsetof(L::StorageTemperatureThreshold, Index) == 10);
static_assert(offsetof(L::StorageTemperatureThreshold, Threshold) == 12);
static_assert(offsetof(L::StorageTemperatureThreshold, OverThreshold) == 14);

// The "FIRMWARE" miniport request: header 28, request block 24, then the structure.
static_assert(sizeof(L::FirmwareRequestBlock) == 24);
// Offsets count from the block itself. Behind the 28-byte header, Function lands at 28 + 8 = 36
// and the structure after the block at 28 + 24 = 52.
static_assert(offsetof(L::FirmwareRequestBlock, Function) == 8);
static_assert(offsetof(L::FirmwareRequestBlock, Flags) == 12);
static_assert(offsetof(L::FirmwareRequestBlock, DataBufferOffset) == 16);
static_assert(offsetof(L::FirmwareRequestBlock, DataBufferLength) == 20);
static_assert(sizeof(L::StorageFirmwareActivate) == 12);
static_assert(offsetof(L::StorageFirmwareActivate, SlotToActivate) == 8);
// Offset runs from 8 to 15 and BufferSize from 16 to 23, so the image of the first layout starts
// at 24.
static_assert(offsetof(L::StorageFirmwareDownload, Offset) == 8);
static_assert(offsetof(L::StorageFirmwareDownload, BufferSize) == 16);
static_assert(L::kStorageFirmwareDownloadImage == 24);
// The second layout puts Slot and ImageSize where the first has image data, which moves the image
// from 24 to 32. Mixing the two would shift the image by 8 bytes.
static_assert(offsetof(L::StorageFirmwareDownloadV2, Slot) == 24);
static_assert(offsetof(L::StorageFirmwareDownloadV2, ImageSize) == 28);
static_assert(L::kStorageFirmwareDownloadV2Image == 32);
// The control code is composed by hand: 0x1B << 16 is 0x1B0000 and 0x01E0 << 2 is 0x780, together
// 0x1B0780. The access bits (14 and 15) and the method bits (0 and 1) stay zero.
static_assert(L::kIoctlScsiMiniportFirmware == ((0x1Bu << 16) | (0x01E0u << 2)));
