// Compile-only: the offsets of the storage firmware requests the transports share:
// SRB_IO_CONTROL (win_srb_layout.h) against the i686 mingw-w64 headers, the miniport's
// "FIRMWARE" request behind it (win_fw_miniport_layout.h) and the storage firmware
// information query against the 32-bit layouts of what the headers lack. The source
// comes first, so its own names are read before the Windows headers take them.
#include "yadl/windows/win_fw_common.cpp"
#include "yadl/windows/win_fw_miniport_layout.h"

namespace tool {
constexpr uint32_t info[] = {INFO_QUERY_SIZE, INFO_SIZE, INFO_ACTIVE_SLOT};
constexpr uint32_t control_code = MINIPORT_FIRMWARE_CONTROL_CODE;
constexpr uint32_t functions[] = {FUNCTION_DOWNLOAD, FUNCTION_ACTIVATE, FLAG_CONTROLLER};
} // namespace tool

#include "sim/layouts/srb.h"
#include "sim/layouts/storage_fw.h"
#include "sim/layouts/storage_nvme.h"

// clang-format off
#include <windows.h>
#include <ntddscsi.h>
// clang-format on

#include <cstddef>

namespace L = kvsim::layout;

static_assert(sizeof(void*) == 4, "the layout check is built for 32-bit Windows");

static_assert(SRB_HEADER_LENGTH == offsetof(::SRB_IO_CONTROL, HeaderLength));
static_assert(SRB_SIGNATURE == offsetof(::SRB_IO_CONTROL, Signature));
static_assert(SRB_SIGNATURE_SIZE == sizeof(::SRB_IO_CONTROL::Signature));
static_assert(SRB_TIMEOUT == offsetof(::SRB_IO_CONTROL, Timeout));
static_assert(SRB_CONTROL_CODE == offsetof(::SRB_IO_CONTROL, ControlCode));
static_assert(SRB_RETURN_CODE == offsetof(::SRB_IO_CONTROL, ReturnCode));
static_assert(SRB_LENGTH == offsetof(::SRB_IO_CONTROL, Length));
static_assert(SRB_SIZE == sizeof(::SRB_IO_CONTROL));

using FRB = L::FirmwareRequestBlock;
static_assert(FWM_FRB_VERSION == SRB_SIZE + offsetof(FRB, Version));
static_assert(FWM_FRB_SIZE == SRB_SIZE + offsetof(FRB, Size));
static_assert(FWM_FRB_FUNCTION == SRB_SIZE + offsetof(FRB, Function));
static_assert(FWM_FRB_FLAGS == SRB_SIZE + offsetof(FRB, Flags));
static_assert(FWM_FRB_DATA_OFFSET == SRB_SIZE + offsetof(FRB, DataBufferOffset));
static_assert(FWM_FRB_DATA_LENGTH == SRB_SIZE + offsetof(FRB, DataBufferLength));
static_assert(FWM_FRB_BLOCK_SIZE == sizeof(FRB));
static_assert(FWM_FW == SRB_SIZE + sizeof(FRB));
static_assert(FWM_ACT_VERSION == FWM_FW + offsetof(L::StorageFirmwareActivate, Version));
static_assert(FWM_ACT_SIZE == FWM_FW + offsetof(L::StorageFirmwareActivate, Size));
static_assert(FWM_ACT_SLOT == FWM_FW + offsetof(L::StorageFirmwareActivate, SlotToActivate));
static_assert(FWM_ACT_STRUCT_SIZE == sizeof(L::StorageFirmwareActivate));
static_assert(FWM_DL_OFFSET == FWM_FW + L::kStorageFirmwareDownloadOffset);
static_assert(FWM_DL_BUFFER_SIZE == FWM_FW + L::kStorageFirmwareDownloadBufferSize);
static_assert(FWM_DL_STRUCT_SIZE == L::kStorageFirmwareDownloadImage);

static_assert(tool::info[0] == sizeof(L::StorageHwFirmwareInfoQuery));
static_assert(tool::info[1] == sizeof(L::StorageHwFirmwareInfo));
static_assert(tool::info[2] == offsetof(L::StorageHwFirmwareInfo, ActiveSlot));
static_assert(tool::control_code == L::kIoctlScsiMiniportFirmware);
static_assert(tool::functions[0] == L::kFirmwareFunctionDownload);
static_assert(tool::functions[1] == L::kFirmwareFunctionActivate);
static_assert(tool::functions[2] == L::kFirmwareRequestFlagController);
