// Compile-only: the offsets the SCSI transport builds SCSI_PASS_THROUGH requests with,
// held against the structure the i686 mingw-w64 headers publish. The transport's
// source comes first, so its own names are read before the Windows headers turn the
// same names into macros.
#include "yadl/windows/yadl_scsi_windows.cpp"

namespace tool {
constexpr uint32_t spt[] = {SPT_LENGTH,
                            SPT_SCSI_STATUS,
                            SPT_CDB_LENGTH,
                            SPT_SENSE_INFO_LENGTH,
                            SPT_DATA_IN,
                            SPT_DATA_TRANSFER_LENGTH,
                            SPT_TIME_OUT_VALUE,
                            SPT_DATA_BUFFER_OFFSET,
                            SPT_SENSE_INFO_OFFSET,
                            SPT_CDB,
                            SPT_SIZE,
                            CDB_MAX};
constexpr uint8_t directions[] = {SCSI_IOCTL_DATA_OUT, SCSI_IOCTL_DATA_IN,
                                  SCSI_IOCTL_DATA_UNSPECIFIED};
} // namespace tool

// clang-format off
#include <windows.h>
#include <ntddscsi.h>
// clang-format on

#include <cstddef>

static_assert(sizeof(void*) == 4, "the layout check is built for 32-bit Windows");

static_assert(tool::spt[0] == offsetof(::SCSI_PASS_THROUGH, Length));
static_assert(tool::spt[1] == offsetof(::SCSI_PASS_THROUGH, ScsiStatus));
static_assert(tool::spt[2] == offsetof(::SCSI_PASS_THROUGH, CdbLength));
static_assert(tool::spt[3] == offsetof(::SCSI_PASS_THROUGH, SenseInfoLength));
static_assert(tool::spt[4] == offsetof(::SCSI_PASS_THROUGH, DataIn));
static_assert(tool::spt[5] == offsetof(::SCSI_PASS_THROUGH, DataTransferLength));
static_assert(tool::spt[6] == offsetof(::SCSI_PASS_THROUGH, TimeOutValue));
static_assert(tool::spt[7] == offsetof(::SCSI_PASS_THROUGH, DataBufferOffset));
static_assert(tool::spt[8] == offsetof(::SCSI_PASS_THROUGH, SenseInfoOffset));
static_assert(tool::spt[9] == offsetof(::SCSI_PASS_THROUGH, Cdb));
static_assert(tool::spt[10] == sizeof(::SCSI_PASS_THROUGH));
static_assert(tool::spt[11] == sizeof(::SCSI_PASS_THROUGH::Cdb));
// The data buffer offset is a ULONG_PTR: 4 bytes in the 32-bit layout.
static_assert(sizeof(::SCSI_PASS_THROUGH::DataBufferOffset) == 4);

static_assert(tool::directions[0] == SCSI_IOCTL_DATA_OUT);
static_assert(tool::directions[1] == SCSI_IOCTL_DATA_IN);
static_assert(tool::directions[2] == SCSI_IOCTL_DATA_UNSPECIFIED);
