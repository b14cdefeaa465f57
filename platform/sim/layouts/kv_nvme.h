#pragma once
// The maker's NVMe miniport request ("NvmeMini", IOCTL_SCSI_MINIPORT on the storage
// port) as the simulated driver decodes it. Offsets count from the start of the
// request, the 28-byte SRB_IO_CONTROL header included.
#include <cstdint>

namespace kvsim::layout {

constexpr char kNvmeMiniSignature[8] = {'N', 'v', 'm', 'e', 'M', 'i', 'n', 'i'};
constexpr uint32_t kNvmeMiniPassThrough = 0xE0002000u;

// Header, 24 reserved bytes, NVMeCmd[16] (dword 0 takes the completion's dword 0 back),
// 16 reserved bytes, Direction (0 none, 1 to the drive, 2 from the drive), QueueId
// (0 admin), DataBufferLen (bytes going to the drive), MetaDataLen, ReturnBufferLen
// (the whole request), then the data.
constexpr uint32_t kNvmeMiniCommand = 52;
constexpr uint32_t kNvmeMiniDirection = 132;
constexpr uint32_t kNvmeMiniQueueId = 136;
constexpr uint32_t kNvmeMiniDataBufferLen = 140;
constexpr uint32_t kNvmeMiniMetaDataLen = 144;
constexpr uint32_t kNvmeMiniReturnBufferLen = 148;
constexpr uint32_t kNvmeMiniData = 152;

// ReturnCode values of the simulated driver: 0 the drive completed the command
// successfully; a malformed request; otherwise 0x1000 | (SCT << 8) | SC of the
// drive's completion.
constexpr uint32_t kNvmeMiniSuccess = 0;
constexpr uint32_t kNvmeMiniInvalidRequest = 0x0F;
constexpr uint32_t kNvmeMiniStatusBase = 0x1000;

} // namespace kvsim::layout
