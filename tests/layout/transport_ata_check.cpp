// Compile-only: the offsets the ATA transport builds its requests with: ATA_PASS_THROUGH_EX
// against the i686 mingw-w64 headers, and the storage firmware requests (which those
// headers lack) against the 32-bit layouts the firmware checks hold them to. The
// transport's source comes first, so its own names are read before the Windows headers
// turn the same names into macros.
#include "yadl/windows/yadl_ata_windows.cpp"

namespace tool {
constexpr uint32_t apt[] = {APT_LENGTH,
                            APT_ATA_FLAGS,
                            APT_DATA_TRANSFER_LENGTH,
                            APT_TIME_OUT_VALUE,
                            APT_DATA_BUFFER_OFFSET,
                            APT_PREVIOUS_TASK_FILE,
                            APT_CURRENT_TASK_FILE,
                            APT_SIZE};
constexpr uint16_t flags[] = {ATA_FLAGS_DRDY_REQUIRED, ATA_FLAGS_DATA_IN, ATA_FLAGS_DATA_OUT,
                              ATA_FLAGS_48BIT_COMMAND, ATA_FLAGS_USE_DMA};
} // namespace tool

#include "sim/layouts/storage_fw.h"

// clang-format off
#include <windows.h>
#include <ntddscsi.h>
// clang-format on

#include <cstddef>

namespace L = kvsim::layout;

static_assert(sizeof(void*) == 4, "the layout check is built for 32-bit Windows");

static_assert(tool::apt[0] == offsetof(::ATA_PASS_THROUGH_EX, Length));
static_assert(tool::apt[1] == offsetof(::ATA_PASS_THROUGH_EX, AtaFlags));
static_assert(tool::apt[2] == offsetof(::ATA_PASS_THROUGH_EX, DataTransferLength));
static_assert(tool::apt[3] == offsetof(::ATA_PASS_THROUGH_EX, TimeOutValue));
static_assert(tool::apt[4] == offsetof(::ATA_PASS_THROUGH_EX, DataBufferOffset));
static_assert(tool::apt[5] == offsetof(::ATA_PASS_THROUGH_EX, PreviousTaskFile));
static_assert(tool::apt[6] == offsetof(::ATA_PASS_THROUGH_EX, CurrentTaskFile));
static_assert(tool::apt[7] == sizeof(::ATA_PASS_THROUGH_EX));
static_assert(sizeof(::ATA_PASS_THROUGH_EX::DataBufferOffset) == 4);

static_assert(tool::flags[0] == ATA_FLAGS_DRDY_REQUIRED);
static_assert(tool::flags[1] == ATA_FLAGS_DATA_IN);
static_assert(tool::flags[2] == ATA_FLAGS_DATA_OUT);
static_assert(tool::flags[3] == ATA_FLAGS_48BIT_COMMAND);
static_assert(tool::flags[4] == ATA_FLAGS_USE_DMA);

// STORAGE_HW_FIRMWARE_DOWNLOAD and STORAGE_HW_FIRMWARE_ACTIVATE (win_hw_fw_layout.h).
static_assert(HWFW_VERSION == offsetof(L::StorageHwFirmwareDownload, Version));
static_assert(HWFW_SIZE == offsetof(L::StorageHwFirmwareDownload, Size));
static_assert(HWFW_FLAGS == offsetof(L::StorageHwFirmwareDownload, Flags));
static_assert(HWFW_SLOT == offsetof(L::StorageHwFirmwareDownload, Slot));
static_assert(HWFW_DL_OFFSET == offsetof(L::StorageHwFirmwareDownload, Offset));
static_assert(HWFW_DL_BUFFER_SIZE == offsetof(L::StorageHwFirmwareDownload, BufferSize));
static_assert(HWFW_DL_IMAGE == L::kHwFirmwareDownloadImageOffset);
static_assert(HWFW_DL_STRUCT_SIZE == sizeof(L::StorageHwFirmwareDownload));
static_assert(HWFW_VERSION == offsetof(L::StorageHwFirmwareActivate, Version));
static_assert(HWFW_SIZE == offsetof(L::StorageHwFirmwareActivate, Size));
static_assert(HWFW_FLAGS == offsetof(L::StorageHwFirmwareActivate, Flags));
static_assert(HWFW_SLOT == offsetof(L::StorageHwFirmwareActivate, Slot));
static_assert(HWFW_ACT_SIZE == sizeof(L::StorageHwFirmwareActivate));
