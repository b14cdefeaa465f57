// Compile-only: the offsets the Windows NVMe transport builds its requests with. The
// property query and the descriptor that answers it against the i686 mingw-w64
// headers; STORAGE_PROTOCOL_COMMAND, which those headers lack, against its 32-bit
// layout as Windows documents it.
#include "yadl/windows/yadl_nvme_windows.cpp"

namespace tool {
constexpr uint32_t spc[] = {SPC_RETURN_STATUS, SPC_FROM_DEVICE_OFFSET, SPC_FIXED_RETURN_DATA,
                            SPC_COMMAND};
constexpr uint32_t error_info = SPC_ERROR_INFO;
constexpr uint32_t data = SPC_DATA;
constexpr uint32_t query_size = QUERY_SIZE;
constexpr uint32_t descriptor[] = {DESCRIPTOR_FIXED_RETURN_DATA, DESCRIPTOR_DATA};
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

static_assert(tool::spc[0] == offsetof(L::StorageProtocolCommand, ReturnStatus));
static_assert(tool::spc[1] == offsetof(L::StorageProtocolCommand, DataFromDeviceBufferOffset));
static_assert(tool::spc[2] == offsetof(L::StorageProtocolCommand, FixedProtocolReturnData));
static_assert(tool::spc[3] == offsetof(L::StorageProtocolCommand, Command));
// The NVMe command (64 bytes), then the error information (64 bytes), then the data.
static_assert(tool::error_info == tool::spc[3] + L::STORAGE_PROTOCOL_COMMAND_LENGTH_NVME);
static_assert(tool::data == tool::error_info + 64);

// STORAGE_PROPERTY_QUERY whose additional parameters are STORAGE_PROTOCOL_SPECIFIC_DATA.
static_assert(tool::query_size == offsetof(::STORAGE_PROPERTY_QUERY, AdditionalParameters) +
                                      sizeof(::STORAGE_PROTOCOL_SPECIFIC_DATA));
// STORAGE_PROTOCOL_DATA_DESCRIPTOR: the protocol-specific data after the version and
// size, the protocol's data right after the descriptor.
static_assert(tool::descriptor[0] ==
              offsetof(::STORAGE_PROTOCOL_DATA_DESCRIPTOR, ProtocolSpecificData) +
                  offsetof(::STORAGE_PROTOCOL_SPECIFIC_DATA, FixedProtocolReturnData));
static_assert(tool::descriptor[1] == sizeof(::STORAGE_PROTOCOL_DATA_DESCRIPTOR));

static_assert(tool::values[0] == ::ProtocolTypeNvme);
static_assert(tool::values[1] == ::StorageAdapterProtocolSpecificProperty);
static_assert(tool::values[2] == ::StorageDeviceProtocolSpecificProperty);
static_assert(tool::values[3] == ::NVMeDataTypeIdentify);
static_assert(tool::values[4] == ::NVMeDataTypeLogPage);
static_assert(tool::values[5] == ::NVMeDataTypeFeature);
static_assert(tool::values[6] == L::STORAGE_PROTOCOL_STATUS_SUCCESS);
static_assert(tool::values[7] == L::STORAGE_PROTOCOL_COMMAND_FLAG_ADAPTER_REQUEST);
static_assert(tool::values[8] == L::STORAGE_PROTOCOL_SPECIFIC_NVME_ADMIN_COMMAND);
