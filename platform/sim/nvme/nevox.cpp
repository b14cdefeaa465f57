/*
 * Answers the vendor admin commands of one RAID controller from its RaidModel. Callers ask
 * nevox_command first and pass the command to nevox_execute only when it says yes. An information
 * command is answered here from the list of devices; a tunnel command is unwrapped and run on the
 * NVMe drive it names, under that drive's mutex. The model's "nvme" fault can fail all of these or
 * spoil the disk count.
 */
#include "sim/nvme/nevox.h"

#include <cstring>
#include <mutex>

#include "sim/layouts/nvme.h"
#include "sim/raid/raid_model.h"

namespace kvsim {
namespace {

namespace L = kvsim::layout;

constexpr uint16_t kMarvellVendor = 0x1B4B;
constexpr uint16_t kNevoxDevice = 0x2241;
constexpr uint8_t kOpInformation = 0xE2;
constexpr uint8_t kOpTunnelFromDrive = 0xC2;
constexpr uint8_t kOpTunnelToDrive = 0xC3;
constexpr uint32_t kInformationPage = 0x3FF;   // cdw10 of the information command
constexpr uint32_t kAdapterInformation = 0xE0; // cdw12
constexpr uint32_t kPhysicalDiskInformation = 0xE1;
constexpr uint32_t kReplySize = 4096;
constexpr uint32_t kAdapterMaxPd = 36; // byte: the number of physical disks
constexpr uint32_t kPdInfoId = 104;    // u16: the physical disk id
constexpr uint8_t kOpFirmwareCommit = 0x10;
constexpr uint8_t kScInvalidNamespace = 0x0B;

NvmeCompletion status(uint8_t sct, uint8_t sc) {
    NvmeCompletion c;
    c.sct = sct;
    c.sc = sc;
    return c;
}

} // namespace

// The check of c.raid matters beyond the match: nevox_execute dereferences it without looking
// again.
bool nevox_command(const Controller& c, const NvmeCommand& cmd) {
    return c.vendor_id == kMarvellVendor && c.device_id == kNevoxDevice && c.raid && cmd.admin &&
           (cmd.opcode == kOpInformation || cmd.opcode == kOpTunnelFromDrive ||
            cmd.opcode == kOpTunnelToDrive);
}

NvmeCompletion nevox_execute(const Controller& c, const NvmeCommand& cmd) {
    const RaidModel& m = *c.raid;
    if (m.fault("nvme") == RaidFault::Fail)
        return status(L::kNvmeSctGeneric, 0x06); // internal error
    if (cmd.opcode == kOpInformation) {
        if (cmd.cdw10 != kInformationPage || cmd.data == nullptr || cmd.data_len < kReplySize)
            return status(L::kNvmeSctGeneric, L::kNvmeScInvalidField);
        // Bytes that no field fills read as zero. The buffer is cleared before cdw12 is checked,
        // so a refused page clears it too.
        std::memset(cmd.data, 0, cmd.data_len);
        if (cmd.cdw12 == kAdapterInformation) {
            // The garbage fault claims 255 disks, whatever the model holds.
            cmd.data[kAdapterMaxPd] = static_cast<uint8_t>(
                m.fault("nvme") == RaidFault::Garbage ? 0xFF : m.devices.size());
        } else if (cmd.cdw12 == kPhysicalDiskInformation && cmd.cdw14 < m.devices.size()) {
            // cdw14 is an index into the devices, and the reply gives the id to use in tunnel
            // commands, low byte first: 0x0102 is stored as 02 at 104 and 01 at 105.
            const uint32_t id = m.devices[cmd.cdw14].disk_id;
            cmd.data[kPdInfoId] = static_cast<uint8_t>(id);
            cmd.data[kPdInfoId + 1] = static_cast<uint8_t>(id >> 8);
        } else {
            return status(L::kNvmeSctGeneric, L::kNvmeScInvalidField);
        }
        NvmeCompletion done;
        done.transferred = kReplySize;
        return done;
    }
    // In a tunnel command nsid holds the physical disk id, not a namespace.
    const RaidDevice* d = m.by_disk_id(cmd.nsid);
    auto drive = d ? std::dynamic_pointer_cast<NvmeDrive>(d->drive) : nullptr;
    if (!drive)
        return status(L::kNvmeSctGeneric, kScInvalidNamespace);
    // The drive's own opcode and namespace travel in cdw14 and cdw15; the rest is passed on as it
    // is. With nsid 5, cdw14 0x02 and cdw15 1, disk 5 runs opcode 02h on namespace 1.
    NvmeCommand inner = cmd;
    inner.opcode = static_cast<uint8_t>(cmd.cdw14);
    inner.nsid = cmd.cdw15;
    inner.cdw14 = 0;
    inner.cdw15 = 0;
    // Held through the reset below, so no other holder of the mutex sees the drive between commit
    // and reset.
    std::lock_guard g(drive->mutex);
    NvmeCompletion done = drive->execute(inner);
    // The controller resets the drive after a commit that waits for a reset, as the
    // RAID drivers do.
    if (inner.opcode == kOpFirmwareCommit && m.resets_after_commit &&
        ((done.sct == L::kNvmeSctCommandSpecific && done.sc == L::kNvmeScFwNeedsReset) ||
         (done.ok() && drive->pending_slot() != 0))) {
        drive->controller_reset();
        done.sct = 0;
        done.sc = 0;
    }
    return done;
}

} // namespace kvsim
