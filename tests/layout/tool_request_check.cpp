// Compile-only: the offsets the tool builds its Windows requests with (the layout
// headers of src/yadl/windows) against the i686 mingw-w64 headers where they publish
// the structure, and against the compiler-laid SDK replicas of sdk_replicas.h where
// they do not.
// windows.h first: the others build on its types.
#include <windows.h>

#include <ntddscsi.h>
#include <nvme.h>
#include <winioctl.h>

#include <cstddef>

#include "sdk_replicas.h"

#include "yadl/windows/intel_fw_layout.h"
#include "yadl/windows/win_fw_miniport_layout.h"
#include "yadl/windows/win_hw_fw_layout.h"
#include "yadl/windows/win_srb_layout.h"
#include "yadl/windows/win_storage_protocol_layout.h"
#include "yadl/windows/win_storage_query_layout.h"

// Pointer-sized members take four bytes here and eight in a 64-bit build, which can move the
// fields after them. This check makes a build for the wrong target fail with a message that names
// the cause.
static_assert(sizeof(void*) == 4, "the layout check is built for 32-bit Windows");

// SRB_IO_CONTROL, the header of every miniport request.
static_assert(SRB_HEADER_LENGTH == offsetof(SRB_IO_CONTROL, HeaderLength));
static_assert(SRB_SIGNATURE == offsetof(SRB_IO_CONTROL, Signature));
// The signature is a fixed field of eight bytes. "FIRMWARE" and "IntelFw " both fill it exactly,
// the second by its trailing space, so a terminating zero has no room and would run into Timeout
// at offset 12.
static_assert(SRB_SIGNATURE_SIZE == sizeof(SRB_IO_CONTROL::Signature));
static_assert(SRB_TIMEOUT == offsetof(SRB_IO_CONTROL, Timeout));
static_assert(SRB_CONTROL_CODE == offsetof(SRB_IO_CONTROL, ControlCode));
static_assert(SRB_RETURN_CODE == offsetof(SRB_IO_CONTROL, ReturnCode));
static_assert(SRB_LENGTH == offsetof(SRB_IO_CONTROL, Length));
// An 8-byte signature and five 4-byte fields give 28 bytes. The miniport offsets further down
// start from this size, so an error here would move whatever follows the header.
static_assert(SRB_SIZE == sizeof(SRB_IO_CONTROL));

// STORAGE_PROPERTY_QUERY with STORAGE_PROTOCOL_SPECIFIC_DATA, and the reply's
// STORAGE_PROTOCOL_DATA_DESCRIPTOR.
constexpr size_t kSpecific = offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters);
static_assert(SPQ_PROPERTY_ID == offsetof(STORAGE_PROPERTY_QUERY, PropertyId));
static_assert(SPQ_QUERY_TYPE == offsetof(STORAGE_PROPERTY_QUERY, QueryType));
// AdditionalParameters is a one-byte array at offset 8, and the protocol data begins right on it.
// sizeof(STORAGE_PROPERTY_QUERY) is no substitute: tail padding makes it 12, which would put the
// protocol fields four bytes too far.
static_assert(SPQ_SPECIFIC == kSpecific);
static_assert(SPQ_PROTOCOL_TYPE ==
              kSpecific + offsetof(STORAGE_PROTOCOL_SPECIFIC_DATA, ProtocolType));
static_assert(SPQ_DATA_TYPE == kSpecific + offsetof(STORAGE_PROTOCOL_SPECIFIC_DATA, DataType));
static_assert(SPQ_REQUEST_VALUE ==
              kSpecific + offsetof(STORAGE_PROTOCOL_SPECIFIC_DATA, ProtocolDataRequestValue));
static_assert(SPQ_REQUEST_SUB_VALUE ==
              kSpecific + offsetof(STORAGE_PROTOCOL_SPECIFIC_DATA, ProtocolDataRequestSubValue));
// This is the position of the field within the whole query, 8 + 16 = 24. The value stored there
// has another base: it counts from the start of STORAGE_PROTOCOL_SPECIFIC_DATA.
static_assert(SPQ_DATA_OFFSET ==
              kSpecific + offsetof(STORAGE_PROTOCOL_SPECIFIC_DATA, ProtocolDataOffset));
static_assert(SPQ_DATA_LENGTH ==
              kSpecific + offsetof(STORAGE_PROTOCOL_SPECIFIC_DATA, ProtocolDataLength));
// The sub-values are not contiguous. FixedProtocolReturnData lies between ProtocolDataLength and
// this field, so it sits at 8 + 28 = 36 and not directly after the length at 28.
static_assert(SPQ_REQUEST_SUB_VALUE2 ==
              kSpecific + offsetof(STORAGE_PROTOCOL_SPECIFIC_DATA, ProtocolDataRequestSubValue2));
static_assert(SPQ_REQUEST_SUB_VALUE3 ==
              kSpecific + offsetof(STORAGE_PROTOCOL_SPECIFIC_DATA, ProtocolDataRequestSubValue3));
static_assert(SPQ_REQUEST_SUB_VALUE4 ==
              kSpecific + offsetof(STORAGE_PROTOCOL_SPECIFIC_DATA, ProtocolDataRequestSubValue4));
static_assert(SPQ_SPECIFIC_SIZE == sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA));
// The reply nests the same protocol structure inside a descriptor, so the position is the sum of
// two offsets: 8 for the descriptor's Version and Size, plus 24 within the nested structure, gives
// 32.
static_assert(SPQ_DESCRIPTOR_FIXED_RETURN_DATA ==
              offsetof(STORAGE_PROTOCOL_DATA_DESCRIPTOR, ProtocolSpecificData) +
                  offsetof(STORAGE_PROTOCOL_SPECIFIC_DATA, FixedProtocolReturnData));
// The fixed part of the reply is 8 + 40 = 48 bytes, and this size serves as the position of the
// first byte after it.
static_assert(SPQ_DESCRIPTOR_DATA == sizeof(STORAGE_PROTOCOL_DATA_DESCRIPTOR));

// STORAGE_PROTOCOL_COMMAND with the NVMe command in it.
static_assert(SPC_VERSION == offsetof(sdk::STORAGE_PROTOCOL_COMMAND, Version));
static_assert(SPC_LENGTH == offsetof(sdk::STORAGE_PROTOCOL_COMMAND, Length));
static_assert(SPC_PROTOCOL_TYPE == offsetof(sdk::STORAGE_PROTOCOL_COMMAND, ProtocolType));
static_assert(SPC_FLAGS == offsetof(sdk::STORAGE_PROTOCOL_COMMAND, Flags));
static_assert(SPC_RETURN_STATUS == offsetof(sdk::STORAGE_PROTOCOL_COMMAND, ReturnStatus));
// The SDK structure has a 4-byte ErrorCode between ReturnStatus and this field, so the offset goes
// from 16 to 24, not to 20.
static_assert(SPC_COMMAND_LENGTH == offsetof(sdk::STORAGE_PROTOCOL_COMMAND, CommandLength));
static_assert(SPC_ERROR_INFO_LENGTH == offsetof(sdk::STORAGE_PROTOCOL_COMMAND, ErrorInfoLength));
// The to-device and from-device fields are neighbours of equal width, here and in the buffer
// offsets below. Exchanging two of them would leave the total size unchanged, so each is checked
// by name.
static_assert(SPC_TO_DEVICE_LENGTH ==
              offsetof(sdk::STORAGE_PROTOCOL_COMMAND, DataToDeviceTransferLength));
static_assert(SPC_FROM_DEVICE_LENGTH ==
              offsetof(sdk::STORAGE_PROTOCOL_COMMAND, DataFromDeviceTransferLength));
static_assert(SPC_TIME_OUT_VALUE == offsetof(sdk::STORAGE_PROTOCOL_COMMAND, TimeOutValue));
static_assert(SPC_ERROR_INFO_OFFSET == offsetof(sdk::STORAGE_PROTOCOL_COMMAND, ErrorInfoOffset));
static_assert(SPC_TO_DEVICE_OFFSET ==
              offsetof(sdk::STORAGE_PROTOCOL_COMMAND, DataToDeviceBufferOffset));
static_assert(SPC_FROM_DEVICE_OFFSET ==
              offsetof(sdk::STORAGE_PROTOCOL_COMMAND, DataFromDeviceBufferOffset));
static_assert(SPC_COMMAND_SPECIFIC == offsetof(sdk::STORAGE_PROTOCOL_COMMAND, CommandSpecific));
static_assert(SPC_FIXED_RETURN_DATA ==
              offsetof(sdk::STORAGE_PROTOCOL_COMMAND, FixedProtocolReturnData));
static_assert(SPC_COMMAND == offsetof(sdk::STORAGE_PROTOCOL_COMMAND, Command));
// This is not where the command starts. Command is a one-byte array at offset 80, and tail padding
// brings the structure to 84, so the length and the SPC_COMMAND position must stay separate
// constants.
static_assert(SPC_STRUCT_LENGTH == sizeof(sdk::STORAGE_PROTOCOL_COMMAND));
static_assert(SPC_COMMAND_SIZE == sizeof(NVME_COMMAND));
static_assert(SPC_NVME_CDW0 == SPC_COMMAND + offsetof(NVME_COMMAND, CDW0));
static_assert(SPC_NVME_NSID == SPC_COMMAND + offsetof(NVME_COMMAND, NSID));
// CDW10 is reached through the GENERAL view of the command's union. It lies 40 bytes into the
// 64-byte NVMe command, thus at 80 + 40 = 120 from the start of the request.
static_assert(SPC_NVME_CDW10 == SPC_COMMAND + offsetof(NVME_COMMAND, u.GENERAL.CDW10));

// The "FIRMWARE" miniport request: SRB_IO_CONTROL, FIRMWARE_REQUEST_BLOCK, then the
// storage firmware structure.
static_assert(FWM_FRB_VERSION ==
              sizeof(SRB_IO_CONTROL) + offsetof(sdk::FIRMWARE_REQUEST_BLOCK, Version));
// FWM_FRB_SIZE is the position of the Size field, 28 + 4 = 32. The length of the block is
// FWM_FRB_BLOCK_SIZE below, which is 24.
static_assert(FWM_FRB_SIZE == sizeof(SRB_IO_CONTROL) + offsetof(sdk::FIRMWARE_REQUEST_BLOCK, Size));
static_assert(FWM_FRB_FUNCTION ==
              sizeof(SRB_IO_CONTROL) + offsetof(sdk::FIRMWARE_REQUEST_BLOCK, Function));
static_assert(FWM_FRB_FLAGS ==
              sizeof(SRB_IO_CONTROL) + offsetof(sdk::FIRMWARE_REQUEST_BLOCK, Flags));
static_assert(FWM_FRB_DATA_OFFSET ==
              sizeof(SRB_IO_CONTROL) + offsetof(sdk::FIRMWARE_REQUEST_BLOCK, DataBufferOffset));
static_assert(FWM_FRB_DATA_LENGTH ==
              sizeof(SRB_IO_CONTROL) + offsetof(sdk::FIRMWARE_REQUEST_BLOCK, DataBufferLength));
static_assert(FWM_FRB_BLOCK_SIZE == sizeof(sdk::FIRMWARE_REQUEST_BLOCK));
// The parts are added up, 28 + 24 = 52, rather than nested in one structure. 52 is not a multiple
// of 8, so a compiler would insert padding before a download structure with its 8-byte members.
static_assert(FWM_FW == sizeof(SRB_IO_CONTROL) + sizeof(sdk::FIRMWARE_REQUEST_BLOCK));
static_assert(FWM_ACT_VERSION == FWM_FW + offsetof(sdk::STORAGE_FIRMWARE_ACTIVATE, Version));
static_assert(FWM_ACT_SIZE == FWM_FW + offsetof(sdk::STORAGE_FIRMWARE_ACTIVATE, Size));
static_assert(FWM_ACT_SLOT == FWM_FW + offsetof(sdk::STORAGE_FIRMWARE_ACTIVATE, SlotToActivate));
static_assert(FWM_ACT_STRUCT_SIZE == sizeof(sdk::STORAGE_FIRMWARE_ACTIVATE));
static_assert(FWM_DL_VERSION == FWM_FW + offsetof(sdk::STORAGE_FIRMWARE_DOWNLOAD, Version));
static_assert(FWM_DL_SIZE == FWM_FW + offsetof(sdk::STORAGE_FIRMWARE_DOWNLOAD, Size));
static_assert(FWM_DL_OFFSET == FWM_FW + offsetof(sdk::STORAGE_FIRMWARE_DOWNLOAD, Offset));
static_assert(FWM_DL_BUFFER_SIZE == FWM_FW + offsetof(sdk::STORAGE_FIRMWARE_DOWNLOAD, BufferSize));
// The length stops at ImageBuffer, 24 bytes in. sizeof would give 32, as it counts the first image
// byte and the padding after it.
static_assert(FWM_DL_STRUCT_SIZE == offsetof(sdk::STORAGE_FIRMWARE_DOWNLOAD, ImageBuffer));

// The Intel RST "IntelFw " request: SRB_IO_CONTROL, the addressed drive (four bytes),
// FIRMWARE_REQUEST_BLOCK, then the storage firmware structure; downloads in the
// version-2 form.
constexpr size_t kIntelBlock = sizeof(SRB_IO_CONTROL) + 4;
static_assert(IFW_REQ_VERSION == sizeof(SRB_IO_CONTROL));
// The drive address takes the four bytes from 28 to 31, and the LUN is the last of them, directly
// before the request block at 32.
static_assert(IFW_REQ_LUN == kIntelBlock - 1);
static_assert(IFW_BLOCK_VERSION == kIntelBlock + offsetof(sdk::FIRMWARE_REQUEST_BLOCK, Version));
// Despite the similar name, this is the position of the Size field, 32 + 4 = 36, and not the
// length of the block as in FWM_FRB_BLOCK_SIZE.
static_assert(IFW_BLOCK_SIZE == kIntelBlock + offsetof(sdk::FIRMWARE_REQUEST_BLOCK, Size));
static_assert(IFW_BLOCK_FUNCTION == kIntelBlock + offsetof(sdk::FIRMWARE_REQUEST_BLOCK, Function));
static_assert(IFW_BLOCK_FLAGS == kIntelBlock + offsetof(sdk::FIRMWARE_REQUEST_BLOCK, Flags));
static_assert(IFW_BLOCK_DATA_OFFSET ==
              kIntelBlock + offsetof(sdk::FIRMWARE_REQUEST_BLOCK, DataBufferOffset));
static_assert(IFW_BLOCK_DATA_LENGTH ==
              kIntelBlock + offsetof(sdk::FIRMWARE_REQUEST_BLOCK, DataBufferLength));
static_assert(IFW_FW == kIntelBlock + sizeof(sdk::FIRMWARE_REQUEST_BLOCK));
static_assert(IFW_FW_ACT_SLOT == IFW_FW + offsetof(sdk::STORAGE_FIRMWARE_ACTIVATE, SlotToActivate));
// This is the length of a whole activate request, counted from the SRB header: 56 bytes before the
// firmware structure and 12 for the structure itself make 68.
static_assert(IFW_ACTIVATE_SIZE == IFW_FW + sizeof(sdk::STORAGE_FIRMWARE_ACTIVATE));
static_assert(IFW_FW_DL_OFFSET == IFW_FW + offsetof(sdk::STORAGE_FIRMWARE_DOWNLOAD_V2, Offset));
static_assert(IFW_FW_DL_BUFFER_SIZE ==
              IFW_FW + offsetof(sdk::STORAGE_FIRMWARE_DOWNLOAD_V2, BufferSize));
static_assert(IFW_FW_DL_SLOT == IFW_FW + offsetof(sdk::STORAGE_FIRMWARE_DOWNLOAD_V2, Slot));
static_assert(IFW_FW_DL_IMAGE_SIZE ==
              IFW_FW + offsetof(sdk::STORAGE_FIRMWARE_DOWNLOAD_V2, ImageSize));
// Unlike FWM_DL_STRUCT_SIZE, this counts from the start of the request: 56 + 32 = 88 bytes precede
// the image. The version-2 form is longer than the first by Slot, its reserved bytes and
// ImageSize.
static_assert(IFW_DOWNLOAD_HEADER_SIZE ==
              IFW_FW + offsetof(sdk::STORAGE_FIRMWARE_DOWNLOAD_V2, ImageBuffer));

// STORAGE_HW_FIRMWARE_DOWNLOAD and _ACTIVATE.
static_assert(HWFW_VERSION == offsetof(sdk::STORAGE_HW_FIRMWARE_DOWNLOAD, Version));
static_assert(HWFW_SIZE == offsetof(sdk::STORAGE_HW_FIRMWARE_DOWNLOAD, Size));
static_assert(HWFW_FLAGS == offsetof(sdk::STORAGE_HW_FIRMWARE_DOWNLOAD, Flags));
static_assert(HWFW_SLOT == offsetof(sdk::STORAGE_HW_FIRMWARE_DOWNLOAD, Slot));
// One constant serves both structures, so the slot is held against each. A change that moved it in
// just one of them would fail here.
static_assert(HWFW_SLOT == offsetof(sdk::STORAGE_HW_FIRMWARE_ACTIVATE, Slot));
static_assert(HWFW_DL_OFFSET == offsetof(sdk::STORAGE_HW_FIRMWARE_DOWNLOAD, Offset));
static_assert(HWFW_DL_BUFFER_SIZE == offsetof(sdk::STORAGE_HW_FIRMWARE_DOWNLOAD, BufferSize));
static_assert(HWFW_DL_IMAGE == offsetof(sdk::STORAGE_HW_FIRMWARE_DOWNLOAD, ImageBuffer));
// Here the size is the full sizeof, 40, although the image starts at 32. The image position and
// the structure size therefore cannot stand in for each other.
static_assert(HWFW_DL_STRUCT_SIZE == sizeof(sdk::STORAGE_HW_FIRMWARE_DOWNLOAD));
static_assert(HWFW_ACT_SIZE == sizeof(sdk::STORAGE_HW_FIRMWARE_ACTIVATE));
