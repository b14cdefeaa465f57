// Compile-only: the offsets of the storage firmware requests the transports share
// (win_fw_common): the miniport's "FIRMWARE" request after SRB_IO_CONTROL, held against
// the i686 mingw-w64 headers' SRB_IO_CONTROL and the 32-bit layouts of what follows it,
// which those headers lack.
#include "yadl/windows/win_fw_common.cpp"

namespace tool {
constexpr uint32_t info[] = {INFO_QUERY_SIZE, INFO_SIZE, INFO_ACTIVE_SLOT};
constexpr uint32_t srb[] = {SRB_SIZE, SRB_RETURN_CODE, FRB, FW};
constexpr uint32_t control_code = MINIPORT_FIRMWARE_CONTROL_CODE;
constexpr uint32_t functions[] = {FUNCTION_DOWNLOAD, FUNCTION_ACTIVATE, FLAG_CONTROLLER};
constexpr uint32_t sizes[] = {ACTIVATE_SIZE, DOWNLOAD_HEADER_SIZE};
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

static_assert(tool::info[0] == sizeof(L::StorageHwFirmwareInfoQuery));
static_assert(tool::info[1] == sizeof(L::StorageHwFirmwareInfo));
static_assert(tool::info[2] == offsetof(L::StorageHwFirmwareInfo, ActiveSlot));

static_assert(tool::srb[0] == sizeof(::SRB_IO_CONTROL));
static_assert(tool::srb[1] == offsetof(::SRB_IO_CONTROL, ReturnCode));
static_assert(tool::srb[2] == sizeof(::SRB_IO_CONTROL));
static_assert(tool::srb[3] == tool::srb[2] + sizeof(L::FirmwareRequestBlock));
static_assert(tool::control_code == L::IOCTL_SCSI_MINIPORT_FIRMWARE);
static_assert(tool::functions[0] == L::FIRMWARE_FUNCTION_DOWNLOAD);
static_assert(tool::functions[1] == L::FIRMWARE_FUNCTION_ACTIVATE);
static_assert(tool::functions[2] == L::FIRMWARE_REQUEST_FLAG_CONTROLLER);
static_assert(tool::sizes[0] == tool::srb[3] + sizeof(L::StorageFirmwareActivate));
static_assert(tool::sizes[1] == tool::srb[3] + L::STORAGE_FIRMWARE_DOWNLOAD_IMAGE);
