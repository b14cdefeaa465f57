// Compile-only: the offsets the Windows NVMe transport builds its requests with. The
// property query and the descriptor that answers it (win_storage_query_layout.h)
// against the i686 mingw-w64 headers; STORAGE_PROTOCOL_COMMAND
// (win_storage_protocol_layout.h), which those headers lack, against its 32-bit layout
// as Windows documents it. The transport's source comes first, so its own names are
// read before the Windows headers turn the same names into macros.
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

using SPC = L::StorageProtocolCommand;
static_assert(SPC_VERSION == offsetof(SPC, Version));
static_assert(SPC_LENGTH == offsetof(SPC, Length));
static_assert(SPC_PROTOCOL_TYPE == offsetof(SPC, ProtocolType));
static_assert(SPC_FLAGS == offsetof(SPC, Flags));
static_assert(SPC_RETURN_STATUS == offsetof(SPC, ReturnStatus));
static_assert(SPC_COMMAND_LENGTH == offsetof(SPC, CommandLength));
static_assert(SPC_ERROR_INFO_LENGTH == offsetof(SPC, ErrorInfoLength));
static_assert(SPC_TO_DEVICE_LENGTH == offsetof(SPC, DataToDeviceTransferLength));
static_assert(SPC_FROM_DEVICE_LENGTH == offsetof(SPC, DataFromDeviceTransferLength));
static_assert(SPC_TIME_OUT_VALUE == offsetof(SPC, TimeOutValue));
static_assert(SPC_ERROR_INFO_OFFSET == offsetof(SPC, ErrorInfoOffset));
static_assert(SPC_TO_DEVICE_OFFSET == offsetof(SPC, DataToDeviceBufferOffset));
static_assert(SPC_FROM_DEVICE_OFFSET == offsetof(SPC, DataFromDeviceBufferOffset));
static_assert(SPC_COMMAND_SPECIFIC == offsetof(SPC, CommandSpecific));
static_assert(SPC_FIXED_RETURN_DATA == offsetof(SPC, FixedProtocolReturnData));
static_assert(SPC_COMMAND == offsetof(SPC, Command));
static_assert(SPC_STRUCT_LENGTH == sizeof(SPC));
static_assert(SPC_COMMAND_SIZE == L::kStorageProtocolCommandLengthNvme);

using SPQ = ::STORAGE_PROPERTY_QUERY;
using SPSD = ::STORAGE_PROTOCOL_SPECIFIC_DATA;
static_assert(SPQ_PROPERTY_ID == offsetof(SPQ, PropertyId));
static_assert(SPQ_QUERY_TYPE == offsetof(SPQ, QueryType));
static_assert(SPQ_SPECIFIC == offsetof(SPQ, AdditionalParameters));
static_assert(SPQ_PROTOCOL_TYPE == SPQ_SPECIFIC + offsetof(SPSD, ProtocolType));
static_assert(SPQ_DATA_TYPE == SPQ_SPECIFIC + offsetof(SPSD, DataType));
static_assert(SPQ_REQUEST_VALUE == SPQ_SPECIFIC + offsetof(SPSD, ProtocolDataRequestValue));
static_assert(SPQ_REQUEST_SUB_VALUE == SPQ_SPECIFIC + offsetof(SPSD, ProtocolDataRequestSubValue));
static_assert(SPQ_DATA_OFFSET == SPQ_SPECIFIC + offsetof(SPSD, ProtocolDataOffset));
static_assert(SPQ_DATA_LENGTH == SPQ_SPECIFIC + offsetof(SPSD, ProtocolDataLength));
static_assert(SPQ_REQUEST_SUB_VALUE2 ==
              SPQ_SPECIFIC + offsetof(SPSD, ProtocolDataRequestSubValue2));
static_assert(SPQ_REQUEST_SUB_VALUE3 ==
              SPQ_SPECIFIC + offsetof(SPSD, ProtocolDataRequestSubValue3));
static_assert(SPQ_REQUEST_SUB_VALUE4 ==
              SPQ_SPECIFIC + offsetof(SPSD, ProtocolDataRequestSubValue4));
static_assert(SPQ_SPECIFIC_SIZE == sizeof(SPSD));
// STORAGE_PROTOCOL_DATA_DESCRIPTOR: the protocol-specific data after the version and
// size, the protocol's data right after the descriptor.
static_assert(SPQ_DESCRIPTOR_FIXED_RETURN_DATA ==
              offsetof(::STORAGE_PROTOCOL_DATA_DESCRIPTOR, ProtocolSpecificData) +
                  offsetof(SPSD, FixedProtocolReturnData));
static_assert(SPQ_DESCRIPTOR_DATA == sizeof(::STORAGE_PROTOCOL_DATA_DESCRIPTOR));

static_assert(tool::values[0] == ::ProtocolTypeNvme);
static_assert(tool::values[1] == ::StorageAdapterProtocolSpecificProperty);
static_assert(tool::values[2] == ::StorageDeviceProtocolSpecificProperty);
static_assert(tool::values[3] == ::NVMeDataTypeIdentify);
static_assert(tool::values[4] == ::NVMeDataTypeLogPage);
static_assert(tool::values[5] == ::NVMeDataTypeFeature);
static_assert(tool::values[6] == L::kStorageProtocolStatusSuccess);
static_assert(tool::values[7] == L::kStorageProtocolCommandFlagAdapterRequest);
static_assert(tool::values[8] == L::kStorageProtocolSpecificNvmeAdminCommand);
