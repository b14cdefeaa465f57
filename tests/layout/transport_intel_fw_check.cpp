// Compile-only: the offsets of the Intel RST firmware interface ("IntelFw ",
// intel_fw_layout.h): the SRB_IO_CONTROL header against the i686 mingw-w64 headers,
// the interface's own structures (which no Windows header carries) against their
// 32-bit layout. The source comes first, so its own names are read before the Windows
// headers take them.
#include "yadl/windows/intel_fw_common.cpp"

namespace tool {
constexpr uint32_t control_code = INTEL_FW_CONTROL_CODE;
constexpr uint32_t functions[] = {FUNCTION_GET_INFO, FUNCTION_DOWNLOAD, FUNCTION_ACTIVATE};
constexpr uint32_t slots[] = {INFO_SLOT_ENTRY, INFO_SLOT_ENTRY_SIZE};
} // namespace tool

#include "sim/layouts/intel_fw.h"

// clang-format off
#include <windows.h>
#include <ntddscsi.h>
// clang-format on

#include <cstddef>

namespace L = kvsim::layout;

static_assert(sizeof(void*) == 4, "the layout check is built for 32-bit Windows");

static_assert(SRB_SIZE == sizeof(::SRB_IO_CONTROL));
static_assert(SRB_RETURN_CODE == offsetof(::SRB_IO_CONTROL, ReturnCode));

using REQ = L::IntelFwRequest;
using FRB = L::FirmwareRequestBlock;
constexpr std::size_t block = offsetof(REQ, Block);
static_assert(IFW_REQ_VERSION == offsetof(REQ, Version));
static_assert(IFW_REQ_PATH_ID == offsetof(REQ, PathId));
static_assert(IFW_REQ_TGT_ID == offsetof(REQ, TargetId));
static_assert(IFW_REQ_LUN == offsetof(REQ, Lun));
static_assert(IFW_BLOCK_VERSION == block + offsetof(FRB, Version));
static_assert(IFW_BLOCK_SIZE == block + offsetof(FRB, Size));
static_assert(IFW_BLOCK_FUNCTION == block + offsetof(FRB, Function));
static_assert(IFW_BLOCK_FLAGS == block + offsetof(FRB, Flags));
static_assert(IFW_BLOCK_DATA_OFFSET == block + offsetof(FRB, DataBufferOffset));
static_assert(IFW_BLOCK_DATA_LENGTH == block + offsetof(FRB, DataBufferLength));
static_assert(IFW_FW == sizeof(REQ));

using ACT = L::StorageFirmwareActivate;
using DL = L::StorageFirmwareDownloadV2;
static_assert(IFW_FW_ACT_VERSION == IFW_FW + offsetof(ACT, Version));
static_assert(IFW_FW_ACT_SIZE == IFW_FW + offsetof(ACT, Size));
static_assert(IFW_FW_ACT_SLOT == IFW_FW + offsetof(ACT, SlotToActivate));
static_assert(IFW_ACTIVATE_SIZE == IFW_FW + sizeof(ACT));
static_assert(IFW_FW_DL_VERSION == IFW_FW + offsetof(DL, Version));
static_assert(IFW_FW_DL_SIZE == IFW_FW + offsetof(DL, Size));
static_assert(IFW_FW_DL_OFFSET == IFW_FW + offsetof(DL, Offset));
static_assert(IFW_FW_DL_BUFFER_SIZE == IFW_FW + offsetof(DL, BufferSize));
static_assert(IFW_FW_DL_SLOT == IFW_FW + offsetof(DL, Slot));
static_assert(IFW_FW_DL_IMAGE_SIZE == IFW_FW + offsetof(DL, ImageSize));
static_assert(IFW_DOWNLOAD_HEADER_SIZE == IFW_FW + sizeof(DL));

static_assert(tool::control_code == L::kIntelFwControlCode);
static_assert(tool::functions[0] == L::kFirmwareFunctionGetInfo);
static_assert(tool::functions[1] == L::kFirmwareFunctionDownload);
static_assert(tool::functions[2] == L::kFirmwareFunctionActivate);
static_assert(tool::slots[0] == IFW_FW + sizeof(L::StorageFirmwareInfoV2));
static_assert(tool::slots[1] == sizeof(L::StorageFirmwareSlotInfoV2));
