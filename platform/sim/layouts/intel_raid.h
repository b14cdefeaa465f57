#pragma once
// The Intel RAID drivers' own miniport requests, as the drivers decode them: the RST
// "IntelNvm" NVMe pass-through and the RSTe "NvmeRAID" requests (NVMe pass-through,
// volumes, members, pass-through and spare disks). Offsets count from the start of
// the request buffer, the 28-byte SRB_IO_CONTROL header included.
#include <cstdint>

namespace kvsim::layout {

// "IntelNvm" pass-through: header, version, path, target, lun, the 64-byte submission
// entry, one byte, the 16-byte completion (unaligned), the data area's offset and
// length, 40 reserved bytes, then the data.
constexpr char kIntelNvmSignature[8] = {'I', 'n', 't', 'e', 'l', 'N', 'v', 'm'};
constexpr uint32_t kIntelNvmPassThrough = 0xF0002808u;
constexpr uint32_t kIntelNvmVersion = 28;
constexpr uint32_t kIntelNvmPathId = 29;
constexpr uint32_t kIntelNvmTargetId = 30;
constexpr uint32_t kIntelNvmLun = 31;
constexpr uint32_t kIntelNvmCommand = 32; // 16 dwords
constexpr uint32_t kIntelNvmCompletion = 97;
constexpr uint32_t kIntelNvmDataOffset = 116;
constexpr uint32_t kIntelNvmDataLength = 120;
constexpr uint32_t kIntelNvmFixed = 164;

// "NvmeRAID" requests.
constexpr char kNvmeRaidSignature[8] = {'N', 'v', 'm', 'e', 'R', 'A', 'I', 'D'};
constexpr uint32_t kRsteNvmePassThrough = 0xE0002000u;
constexpr uint32_t kRsteGetNumRaidVolumes = 0xE0002014u;
constexpr uint32_t kRsteGetRaidInformation = 0xE0002018u;
constexpr uint32_t kRsteGetRaidConfig = 0xE000201Cu;
constexpr uint32_t kRsteGetSpareDisks = 0xE0002024u;
constexpr uint32_t kRsteGetNumPassthroughDisks = 0xE0002028u;
constexpr uint32_t kRsteGetPassthroughDisks = 0xE000202Cu;

// NVMe pass-through: header (ReturnCode going in: the disk id), 24 reserved bytes,
// NVMeCmd[16], CplEntry[4], Direction, QueueId, DataBufferLen, MetaDataLen,
// ReturnBufferLen, then the data.
constexpr uint32_t kRsteCommand = 52;
constexpr uint32_t kRsteCompletion = 116;
constexpr uint32_t kRsteDirection = 132;
constexpr uint32_t kRsteQueueId = 136;
constexpr uint32_t kRsteDataLength = 140;
constexpr uint32_t kRsteMetaDataLength = 144;
constexpr uint32_t kRsteReturnBufferLength = 148;
constexpr uint32_t kRsteData = 152;

// Counts: one u32 after the header, in a 32-byte buffer.
constexpr uint32_t kRsteCount = 28;
constexpr uint32_t kRsteCountSize = 32;
// RAID information (132 bytes): volume index in; RAID type, model, firmware, serial,
// number of members out.
constexpr uint32_t kRsteInfoVolume = 28;
constexpr uint32_t kRsteInfoRaidType = 32;
constexpr uint32_t kRsteInfoModel = 40;
constexpr uint32_t kRsteInfoFirmware = 80;
constexpr uint32_t kRsteInfoSerial = 88;
constexpr uint32_t kRsteInfoMembers = 128;
constexpr uint32_t kRsteInfoSize = 132;
// RAID configuration: volume index and return buffer length in, member entries out.
constexpr uint32_t kRsteConfigVolume = 28;
constexpr uint32_t kRsteConfigReturnLength = 32;
constexpr uint32_t kRsteConfigEntries = 36;
// Pass-through and spare lists: return buffer length in, entries out.
constexpr uint32_t kRsteListReturnLength = 28;
constexpr uint32_t kRsteListEntries = 32;
// A disk entry (108 bytes): disk id, model[40], firmware[8], serial[40], 16 more.
constexpr uint32_t kRsteEntryDiskId = 0;
constexpr uint32_t kRsteEntryModel = 4;
constexpr uint32_t kRsteEntryFirmware = 44;
constexpr uint32_t kRsteEntrySerial = 52;
constexpr uint32_t kRsteEntrySize = 108;

} // namespace kvsim::layout
