// Compile-only: what the shared storage firmware code keeps in its own source: the
// sizes of the storage firmware information query and answer, the miniport's control
// code and functions, against the SDK's layout (sdk_replicas.h) and the simulator's
// values (the request offsets come from the layout headers, which
// tool_request_check.cpp holds). The source comes first, so its own names are read
// before the Windows headers turn them into macros.
#include "yadl/windows/win_fw_common.cpp"

namespace tool {
constexpr uint32_t info[] = {INFO_QUERY_SIZE, INFO_SIZE, INFO_ACTIVE_SLOT};
constexpr uint32_t control_code = MINIPORT_FIRMWARE_CONTROL_CODE;
constexpr uint32_t functions[] = {FUNCTION_DOWNLOAD, FUNCTION_ACTIVATE, FLAG_CONTROLLER};
} // namespace tool

#include "sim/layouts/srb.h"
#include "sim/layouts/storage_nvme.h"

// clang-format off
#include <windows.h>
#include <ntddscsi.h>
// clang-format on

#include <cstddef>

#include "sdk_replicas.h"

namespace L = kvsim::layout;

static_assert(sizeof(void*) == 4, "the layout check is built for 32-bit Windows");

static_assert(tool::info[0] == sizeof(sdk::STORAGE_HW_FIRMWARE_INFO_QUERY));
static_assert(tool::info[1] == sizeof(sdk::STORAGE_HW_FIRMWARE_INFO));
static_assert(tool::info[2] == offsetof(sdk::STORAGE_HW_FIRMWARE_INFO, ActiveSlot));
static_assert(tool::control_code == L::kIoctlScsiMiniportFirmware);
static_assert(tool::functions[0] == L::kFirmwareFunctionDownload);
static_assert(tool::functions[1] == L::kFirmwareFunctionActivate);
static_assert(tool::functions[2] == L::kFirmwareRequestFlagController);
