// Compile-only: the values the Windows NVMe transport keeps in its own source (the
// protocol, the protocol-specific properties and data types, the status and flags of
// STORAGE_PROTOCOL_COMMAND) against the i686 mingw-w64 headers where they publish them
// and the simulator's definitions where they do not (the request offsets come from the
// layout headers, which tool_request_check.cpp holds). The transport's source comes
// first, so its own names are read before the Windows headers turn them into macros.
#include "yadl/windows/yadl_nvme_windows.cpp"

namespace tool {
constexpr uint32_t values[] = {STORAGE_PROTOCOL_TYPE_NVME,
                               STORAGE_ADAPTER_PROTOCOL_SPECIFIC_PROPERTY,
                               STORAGE_DEVICE_PROTOCOL_SPECIFIC_PROPERTY,
                               NVME_DATA_TYPE_IDENTIFY,
                               NVME_DATA_TYPE_LOG_PAGE,
                               NVME_DATA_TYPE_FEATURE,
                               STORAGE_PROTOCOL_STATUS_SUCCESS,
                               STORAGE_PROTOCOL_COMMAND_FLAG_ADAPTER_REQUEST,
                               STORAGE_PROTOCOL_SPECIFIC_NVME_ADMIN_COMMAND};
} // namespace tool

#include "sim/layouts/storage_nvme.h"

// clang-format off
#include <windows.h>
#include <winioctl.h>
// clang-format on

#include <cstddef>

namespace L = kvsim::layout;

static_assert(sizeof(void*) == 4, "the layout check is built for 32-bit Windows");

static_assert(tool::values[0] == ::ProtocolTypeNvme);
static_assert(tool::values[1] == ::StorageAdapterProtocolSpecificProperty);
static_assert(tool::values[2] == ::StorageDeviceProtocolSpecificProperty);
static_assert(tool::values[3] == ::NVMeDataTypeIdentify);
static_assert(tool::values[4] == ::NVMeDataTypeLogPage);
static_assert(tool::values[5] == ::NVMeDataTypeFeature);
static_assert(tool::values[6] == L::kStorageProtocolStatusSuccess);
static_assert(tool::values[7] == L::kStorageProtocolCommandFlagAdapterRequest);
static_assert(tool::values[8] == L::kStorageProtocolSpecificNvmeAdminCommand);
