// Compile-only: our 32-bit definitions of the storage and SCSI request structures
// against the ones the i686 mingw-w64 headers publish.
// windows.h first: the others build on its types.
#include <windows.h>

#include <ntddscsi.h>
#include <winioctl.h>

#include <cstddef>

#include "sim/layouts/scsi.h"

namespace L = kvsim::layout;

// Each use makes two asserts: the offset catches a field that has moved, the size catches one
// whose width differs while padding hides it. The prefixes L:: and :: keep apart types that share
// a name. The last assert has no semicolon, so the line using the macro supplies it. A failure is
// reported as, say, "SCSI_ADDRESS.Lun" or "SCSI_ADDRESS.Lun size".
#define KV_SAME_FIELD(ours, theirs, field)                                                         \
    static_assert(offsetof(L::ours, field) == offsetof(::theirs, field), #ours "." #field);        \
    static_assert(sizeof(L::ours::field) == sizeof(::theirs::field), #ours "." #field " size")

// The pass-through block has a pointer-sized field, DataBufferOffset. In a 64-bit build it would
// move from offset 20 to 24 and the block would grow from 44 to 56 bytes, so the comparison holds
// for one pointer size only.
static_assert(sizeof(void*) == 4, "the layout check is built for 32-bit Windows");

// The total size covers what the field checks cannot see: padding after the last field.
static_assert(sizeof(L::SCSI_PASS_THROUGH) == sizeof(::SCSI_PASS_THROUGH));
KV_SAME_FIELD(SCSI_PASS_THROUGH, SCSI_PASS_THROUGH, Length);
KV_SAME_FIELD(SCSI_PASS_THROUGH, SCSI_PASS_THROUGH, ScsiStatus);
KV_SAME_FIELD(SCSI_PASS_THROUGH, SCSI_PASS_THROUGH, PathId);
KV_SAME_FIELD(SCSI_PASS_THROUGH, SCSI_PASS_THROUGH, TargetId);
KV_SAME_FIELD(SCSI_PASS_THROUGH, SCSI_PASS_THROUGH, Lun);
KV_SAME_FIELD(SCSI_PASS_THROUGH, SCSI_PASS_THROUGH, CdbLength);
KV_SAME_FIELD(SCSI_PASS_THROUGH, SCSI_PASS_THROUGH, SenseInfoLength);
KV_SAME_FIELD(SCSI_PASS_THROUGH, SCSI_PASS_THROUGH, DataIn);
// DataIn is one byte at offset 8 and this ULONG needs a multiple of 4, so it sits at 12 after
// three bytes of padding.
KV_SAME_FIELD(SCSI_PASS_THROUGH, SCSI_PASS_THROUGH, DataTransferLength);
KV_SAME_FIELD(SCSI_PASS_THROUGH, SCSI_PASS_THROUGH, TimeOutValue);
KV_SAME_FIELD(SCSI_PASS_THROUGH, SCSI_PASS_THROUGH, DataBufferOffset);
KV_SAME_FIELD(SCSI_PASS_THROUGH, SCSI_PASS_THROUGH, SenseInfoOffset);
KV_SAME_FIELD(SCSI_PASS_THROUGH, SCSI_PASS_THROUGH, Cdb);
// These are the values DataIn takes; they give the direction of the transfer as seen from the
// host.
static_assert(L::kScsiIoctlDataOut == SCSI_IOCTL_DATA_OUT);
static_assert(L::kScsiIoctlDataIn == SCSI_IOCTL_DATA_IN);
static_assert(L::kScsiIoctlDataUnspecified == SCSI_IOCTL_DATA_UNSPECIFIED);

static_assert(sizeof(L::SCSI_ADDRESS) == sizeof(::SCSI_ADDRESS));
KV_SAME_FIELD(SCSI_ADDRESS, SCSI_ADDRESS, Length);
KV_SAME_FIELD(SCSI_ADDRESS, SCSI_ADDRESS, PortNumber);
KV_SAME_FIELD(SCSI_ADDRESS, SCSI_ADDRESS, PathId);
KV_SAME_FIELD(SCSI_ADDRESS, SCSI_ADDRESS, TargetId);
KV_SAME_FIELD(SCSI_ADDRESS, SCSI_ADDRESS, Lun);

static_assert(sizeof(L::STORAGE_DEVICE_NUMBER) == sizeof(::STORAGE_DEVICE_NUMBER));
KV_SAME_FIELD(STORAGE_DEVICE_NUMBER, STORAGE_DEVICE_NUMBER, DeviceType);
KV_SAME_FIELD(STORAGE_DEVICE_NUMBER, STORAGE_DEVICE_NUMBER, DeviceNumber);
KV_SAME_FIELD(STORAGE_DEVICE_NUMBER, STORAGE_DEVICE_NUMBER, PartitionNumber);
static_assert(L::kFileDeviceDisk == FILE_DEVICE_DISK);

static_assert(sizeof(L::STORAGE_PROPERTY_QUERY) == sizeof(::STORAGE_PROPERTY_QUERY));
// PropertyId and QueryType are enums in the Windows headers. Their width is held against 4 there,
// so the fields lie at 0 and 4 and AdditionalParameters at 8.
static_assert(offsetof(L::STORAGE_PROPERTY_QUERY, PropertyId) ==
              offsetof(::STORAGE_PROPERTY_QUERY, PropertyId));
static_assert(sizeof(::STORAGE_PROPERTY_QUERY::PropertyId) == 4);
static_assert(offsetof(L::STORAGE_PROPERTY_QUERY, QueryType) ==
              offsetof(::STORAGE_PROPERTY_QUERY, QueryType));
static_assert(sizeof(::STORAGE_PROPERTY_QUERY::QueryType) == 4);
KV_SAME_FIELD(STORAGE_PROPERTY_QUERY, STORAGE_PROPERTY_QUERY, AdditionalParameters);
static_assert(L::kStorageDeviceProperty == StorageDeviceProperty);
static_assert(L::kStorageAdapterProperty == StorageAdapterProperty);
static_assert(L::kPropertyStandardQuery == PropertyStandardQuery);
static_assert(L::kPropertyExistsQuery == PropertyExistsQuery);

static_assert(sizeof(L::STORAGE_DEVICE_DESCRIPTOR) == sizeof(::STORAGE_DEVICE_DESCRIPTOR));
KV_SAME_FIELD(STORAGE_DEVICE_DESCRIPTOR, STORAGE_DEVICE_DESCRIPTOR, Version);
KV_SAME_FIELD(STORAGE_DEVICE_DESCRIPTOR, STORAGE_DEVICE_DESCRIPTOR, Size);
KV_SAME_FIELD(STORAGE_DEVICE_DESCRIPTOR, STORAGE_DEVICE_DESCRIPTOR, DeviceType);
KV_SAME_FIELD(STORAGE_DEVICE_DESCRIPTOR, STORAGE_DEVICE_DESCRIPTOR, DeviceTypeModifier);
KV_SAME_FIELD(STORAGE_DEVICE_DESCRIPTOR, STORAGE_DEVICE_DESCRIPTOR, RemovableMedia);
KV_SAME_FIELD(STORAGE_DEVICE_DESCRIPTOR, STORAGE_DEVICE_DESCRIPTOR, CommandQueueing);
KV_SAME_FIELD(STORAGE_DEVICE_DESCRIPTOR, STORAGE_DEVICE_DESCRIPTOR, VendorIdOffset);
KV_SAME_FIELD(STORAGE_DEVICE_DESCRIPTOR, STORAGE_DEVICE_DESCRIPTOR, ProductIdOffset);
KV_SAME_FIELD(STORAGE_DEVICE_DESCRIPTOR, STORAGE_DEVICE_DESCRIPTOR, ProductRevisionOffset);
KV_SAME_FIELD(STORAGE_DEVICE_DESCRIPTOR, STORAGE_DEVICE_DESCRIPTOR, SerialNumberOffset);
// An enum on the Windows side; the size half of the macro requires our field to be just as wide.
KV_SAME_FIELD(STORAGE_DEVICE_DESCRIPTOR, STORAGE_DEVICE_DESCRIPTOR, BusType);
KV_SAME_FIELD(STORAGE_DEVICE_DESCRIPTOR, STORAGE_DEVICE_DESCRIPTOR, RawPropertiesLength);
// The variable tail begins here, at 36, while sizeof is 40 because the one-byte array is padded.
// Code that places data after the fixed part must count from this offset, not from sizeof.
KV_SAME_FIELD(STORAGE_DEVICE_DESCRIPTOR, STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties);

// The same Version and Size open the full descriptor, so a caller can read these 8 bytes first to
// learn how large a buffer it needs.
static_assert(sizeof(L::STORAGE_DESCRIPTOR_HEADER) == sizeof(::STORAGE_DESCRIPTOR_HEADER));
KV_SAME_FIELD(STORAGE_DESCRIPTOR_HEADER, STORAGE_DESCRIPTOR_HEADER, Version);
KV_SAME_FIELD(STORAGE_DESCRIPTOR_HEADER, STORAGE_DESCRIPTOR_HEADER, Size);

// The bus numbers have gaps (SATA is 11, NVMe is 17), so each one is compared by itself.
static_assert(L::kBusTypeScsi == BusTypeScsi);
static_assert(L::kBusTypeAta == BusTypeAta);
static_assert(L::kBusTypeUsb == BusTypeUsb);
static_assert(L::kBusTypeRaid == BusTypeRAID);
static_assert(L::kBusTypeSas == BusTypeSas);
static_assert(L::kBusTypeSata == BusTypeSata);
static_assert(L::kBusTypeNvme == BusTypeNvme);
