// Compile-only: the ATA_PASS_THROUGH_EX offsets and flags the ATA transport keeps in its
// own source, against the i686 mingw-w64 headers (its firmware requests come from the
// layout headers, which tool_request_check.cpp holds). The transport's source comes
// first, so its own names are read before the Windows headers turn them into macros.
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

// clang-format off
#include <windows.h>
#include <ntddscsi.h>
// clang-format on

#include <cstddef>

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
