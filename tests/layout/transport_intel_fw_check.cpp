// Compile-only: what the Intel RST firmware interface ("IntelFw ") keeps in its own
// source: its control code and functions against the simulator's values, and where its
// answer's slot entries start and how long they are against the SDK's version-2
// firmware information (sdk_replicas.h); the request offsets come from
// intel_fw_layout.h, which tool_request_check.cpp holds. The source comes first, so its
// own names are read before the Windows headers turn them into macros.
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

#include "sdk_replicas.h"

namespace L = kvsim::layout;

static_assert(sizeof(void*) == 4, "the layout check is built for 32-bit Windows");

static_assert(tool::control_code == L::kIntelFwControlCode);
static_assert(tool::functions[0] == L::kFirmwareFunctionGetInfo);
static_assert(tool::functions[1] == L::kFirmwareFunctionDownload);
static_assert(tool::functions[2] == L::kFirmwareFunctionActivate);
static_assert(tool::slots[0] == IFW_FW + offsetof(sdk::STORAGE_FIRMWARE_INFO_V2, Slot));
static_assert(tool::slots[1] == sizeof(sdk::STORAGE_FIRMWARE_SLOT_INFO_V2));
