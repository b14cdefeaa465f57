// Compile-only: the offsets of the Intel RST firmware interface ("IntelFw "): the
// SRB_IO_CONTROL header against the i686 mingw-w64 headers, the interface's own
// structures (which no Windows header carries) against their 32-bit layout.
#include "yadl/windows/intel_fw_common.cpp"

namespace tool {
constexpr uint32_t srb[] = {SRB_HEADER_LENGTH, SRB_SIGNATURE, SRB_TIMEOUT, SRB_CONTROL_CODE,
                            SRB_RETURN_CODE,   SRB_LENGTH,    SRB_SIZE};
constexpr uint32_t request[] = {
    REQ_VERSION, REQ_PATH_ID,    REQ_TGT_ID,  REQ_LUN,           BLOCK_VERSION,
    BLOCK_SIZE,  BLOCK_FUNCTION, BLOCK_FLAGS, BLOCK_DATA_OFFSET, BLOCK_DATA_LENGTH,
    FW};
constexpr uint32_t control_code = INTEL_FW_CONTROL_CODE;
constexpr uint32_t functions[] = {FUNCTION_GET_INFO, FUNCTION_DOWNLOAD, FUNCTION_ACTIVATE};
constexpr uint32_t sizes[] = {ACTIVATE_SIZE, DOWNLOAD_HEADER_SIZE, INFO_SLOT_ENTRY,
                              INFO_SLOT_ENTRY_SIZE};
} // namespace tool

#include "sim/layouts/intel_fw.h"

// clang-format off
#include <windows.h>
#include <ntddscsi.h>
// clang-format on

#include <cstddef>

namespace L = kvsim::layout;

static_assert(sizeof(void*) == 4, "the layout check is built for 32-bit Windows");

static_assert(tool::srb[0] == offsetof(::SRB_IO_CONTROL, HeaderLength));
static_assert(tool::srb[1] == offsetof(::SRB_IO_CONTROL, Signature));
static_assert(tool::srb[2] == offsetof(::SRB_IO_CONTROL, Timeout));
static_assert(tool::srb[3] == offsetof(::SRB_IO_CONTROL, ControlCode));
static_assert(tool::srb[4] == offsetof(::SRB_IO_CONTROL, ReturnCode));
static_assert(tool::srb[5] == offsetof(::SRB_IO_CONTROL, Length));
static_assert(tool::srb[6] == sizeof(::SRB_IO_CONTROL));

constexpr std::size_t block = offsetof(L::IntelFwRequest, Block);
static_assert(tool::request[0] == offsetof(L::IntelFwRequest, Version));
static_assert(tool::request[1] == offsetof(L::IntelFwRequest, PathId));
static_assert(tool::request[2] == offsetof(L::IntelFwRequest, TargetId));
static_assert(tool::request[3] == offsetof(L::IntelFwRequest, Lun));
static_assert(tool::request[4] == block + offsetof(L::FirmwareRequestBlock, Version));
static_assert(tool::request[5] == block + offsetof(L::FirmwareRequestBlock, Size));
static_assert(tool::request[6] == block + offsetof(L::FirmwareRequestBlock, Function));
static_assert(tool::request[7] == block + offsetof(L::FirmwareRequestBlock, Flags));
static_assert(tool::request[8] == block + offsetof(L::FirmwareRequestBlock, DataBufferOffset));
static_assert(tool::request[9] == block + offsetof(L::FirmwareRequestBlock, DataBufferLength));
static_assert(tool::request[10] == sizeof(L::IntelFwRequest));

static_assert(tool::control_code == L::INTEL_FW_CONTROL_CODE);
static_assert(tool::functions[0] == L::FIRMWARE_FUNCTION_GET_INFO);
static_assert(tool::functions[1] == L::FIRMWARE_FUNCTION_DOWNLOAD);
static_assert(tool::functions[2] == L::FIRMWARE_FUNCTION_ACTIVATE);

static_assert(tool::sizes[0] == sizeof(L::IntelFwRequest) + sizeof(L::StorageFirmwareActivate));
static_assert(tool::sizes[1] == sizeof(L::IntelFwRequest) + sizeof(L::StorageFirmwareDownloadV2));
static_assert(tool::sizes[2] == sizeof(L::IntelFwRequest) + sizeof(L::StorageFirmwareInfoV2));
static_assert(tool::sizes[3] == sizeof(L::StorageFirmwareSlotInfoV2));
