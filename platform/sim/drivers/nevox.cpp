/*
 * Answers the vendor admin commands of a Marvell NevoX controller: an information command about
 * the adapter and its disks, and two tunnel opcodes that carry an inner NVMe command to one disk.
 * A protocol-command request is checked, rebuilt as an NvmeCommand, filtered by opcode and
 * executed, and the completion is then written back into the request's own structure. Execution
 * takes its disks and injected faults from the controller's RaidModel and dereferences that
 * pointer unchecked, so the identity or opcode test has to succeed first.
 */
#include "sim/drivers/nevox.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

#include "sim/drivers/raid_model.h"
#include "sim/layouts/nvme.h"
#include "sim/layouts/storage_nvme.h"
#include "win/base.h"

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
// Byte offsets into the zero-filled information reply; the two pages are told apart by cdw12.
constexpr uint32_t kAdapterMaxPd = 36; // byte: the number of physical disks
constexpr uint32_t kPdInfoId = 104;    // u16: the physical disk id
constexpr uint8_t kOpFirmwareCommit = 0x10;
constexpr uint8_t kScInvalidNamespace = 0x0B;
// Data transfer bits of an NVMe opcode.
constexpr uint32_t kTransferToDrive = 0x1, kTransferFromDrive = 0x2;

NvmeCompletion status(uint8_t sct, uint8_t sc) {
    NvmeCompletion c;
    c.sct = sct;
    c.sc = sc;
    return c;
}

} // namespace

// The ids alone are not enough: c.raid must be set too, which is what lets nevox_execute use it
// without a null check.
bool is_nevox(const Controller& c) {
    return c.vendor_id == kMarvellVendor && c.device_id == kNevoxDevice && c.raid;
}

// nevox_execute treats every opcode other than E2h and C2h as the to-drive tunnel, so this filter
// must run before it. The same opcodes outside the admin queue do not count.
bool nevox_command(const Controller& c, const NvmeCommand& cmd) {
    return is_nevox(c) && cmd.admin &&
           (cmd.opcode == kOpInformation || cmd.opcode == kOpTunnelFromDrive ||
            cmd.opcode == kOpTunnelToDrive);
}

NvmeCompletion nevox_execute(const Controller& c, const NvmeCommand& cmd, NevoxTransfer transfer) {
    const RaidModel& m = *c.raid;
    if (m.fault("nvme") == RaidFault::Fail)
        return status(L::kNvmeSctGeneric, 0x06); // internal error
    const bool from_drive = transfer == NevoxTransfer::FromDrive || transfer == NevoxTransfer::Both;
    if (cmd.opcode == kOpInformation) {
        // The information pages come from the controller, asked of no namespace; the
        // adapter page names no drive.
        if (cmd.cdw10 != kInformationPage || cmd.nsid != 0 || !from_drive || cmd.data == nullptr ||
            cmd.data_len < kReplySize || (cmd.cdw12 == kAdapterInformation && cmd.cdw14 != 0))
            return status(L::kNvmeSctGeneric, L::kNvmeScInvalidField);
        // Clears the whole buffer, not just the 4096 reply bytes, so fields the page does not set
        // read as zero. This happens before the page is chosen, so a refused page also leaves the
        // buffer cleared.
        std::memset(cmd.data, 0, cmd.data_len);
        if (cmd.cdw12 == kAdapterInformation) {
            cmd.data[kAdapterMaxPd] = static_cast<uint8_t>(
                m.fault("nvme") == RaidFault::Garbage ? 0xFF : m.devices.size());
        } else if (cmd.cdw12 == kPhysicalDiskInformation && cmd.cdw14 < m.devices.size()) {
            // cdw14 is an index into the device list, while the reply gives the disk id that the
            // tunnel commands expect. The id is stored low byte first: 0x0102 puts 0x02 at 104 and
            // 0x01 at 105.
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
    // C2h carries a command whose data come from the drive, C3h one whose data go to it
    // or that moves none: the tunnel's opcode, the request's transfer and the inner
    // command's data transfer bits (1:0 of its opcode) must agree.
    const uint32_t inner_bits = cmd.cdw14 & 0x3u;
    const bool moves_data = cmd.data != nullptr && cmd.data_len != 0;
    // Inner opcode 02h has bits 10b and needs C2h; 11h has 01b and goes by C3h with data; 10h has
    // 00b and passes C3h only without data.
    const bool agrees = cmd.opcode == kOpTunnelFromDrive
                            ? from_drive && (inner_bits & kTransferFromDrive) != 0
                            : transfer != NevoxTransfer::FromDrive &&
                                  (!moves_data || (inner_bits & kTransferToDrive) != 0);
    if (!agrees)
        return status(L::kNvmeSctGeneric, L::kNvmeScInvalidField);
    // The outer nsid holds a disk id here, not a namespace; the drive's real namespace arrives in
    // cdw15.
    const RaidDevice* d = m.by_disk_id(cmd.nsid);
    auto drive = d ? std::dynamic_pointer_cast<NvmeDrive>(d->drive) : nullptr;
    if (!drive)
        return status(L::kNvmeSctGeneric, kScInvalidNamespace);
    // cdw10 to cdw13 and the data buffer pass through unchanged. cdw14 and cdw15 carried the
    // tunnel's own fields, so they are cleared after being unpacked, or the drive would see them
    // as command parameters.
    NvmeCommand inner = cmd;
    inner.opcode = static_cast<uint8_t>(cmd.cdw14);
    inner.nsid = cmd.cdw15;
    inner.cdw14 = 0;
    inner.cdw15 = 0;
    // Held through the commit, the pending-slot check and the reset, so no other holder of this
    // mutex can get in between.
    std::lock_guard g(drive->mutex);
    NvmeCompletion done = drive->execute(inner);
    // The controller resets the drive after a commit that waits for a reset, as the
    // RAID drivers do.
    if (inner.opcode == kOpFirmwareCommit && m.resets_after_commit &&
        ((done.sct == L::kNvmeSctCommandSpecific && done.sc == L::kNvmeScFwNeedsReset) ||
         (done.ok() && drive->pending_slot() != 0))) {
        drive->controller_reset();
        // With the reset already done, the "needs reset" status no longer applies and the commit
        // is reported as successful.
        done.sct = 0;
        done.sc = 0;
    }
    return done;
}

// To-device wins if both lengths are set, and Both is never returned; nevox_protocol_command
// refuses such a request beforehand.
NevoxTransfer nevox_transfer(const L::StorageProtocolCommand& h) {
    return h.DataToDeviceTransferLength     ? NevoxTransfer::ToDrive
           : h.DataFromDeviceTransferLength ? NevoxTransfer::FromDrive
                                            : NevoxTransfer::None;
}

win::DWORD nevox_protocol_command(const Controller& c, IoRequest& r) {
    using L::StorageProtocolCommand;
    constexpr uint32_t kCmdAt = offsetof(StorageProtocolCommand, Command);
    constexpr uint32_t kFixed = kCmdAt + L::kStorageProtocolCommandLengthNvme;
    if (!is_nevox(c))
        return win::ERROR_INVALID_FUNCTION;
    if (!r.in || r.in_len < kFixed || !r.out || r.out_len < kFixed)
        return win::ERROR_INVALID_PARAMETER;
    StorageProtocolCommand h;
    std::memcpy(&h, r.in, kCmdAt);
    // Offsets count from the start of the structure and must lie past the command. The sum is
    // 64-bit, so a large 32-bit offset cannot wrap around; with zero length the offset is ignored.
    auto fits = [](uint64_t off, uint64_t len, uint64_t total) {
        return len == 0 || (off >= kFixed && off + len <= total);
    };
    if (h.Version != L::kStorageProtocolStructureVersion ||
        h.Length != sizeof(StorageProtocolCommand) || h.ProtocolType != L::kProtocolTypeNvme ||
        h.CommandLength != L::kStorageProtocolCommandLengthNvme ||
        !fits(h.DataToDeviceBufferOffset, h.DataToDeviceTransferLength, r.in_len) ||
        !fits(h.DataFromDeviceBufferOffset, h.DataFromDeviceTransferLength, r.out_len) ||
        (h.DataToDeviceTransferLength && h.DataFromDeviceTransferLength))
        return win::ERROR_INVALID_PARAMETER;
    const uint8_t* sqe = r.in + kCmdAt;
    auto rd32 = [](const uint8_t* p) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    };
    NvmeCommand cmd = nvme_command_from_sqe([&](uint32_t i) { return rd32(sqe + 4 * i); });
    cmd.admin = h.CommandSpecific == L::kStorageProtocolSpecificNvmeAdminCommand;
    if (!nevox_command(c, cmd))
        return win::ERROR_INVALID_FUNCTION;
    // Data to the drive is copied out before the echo below writes to r.out, which may be the same
    // memory as r.in.
    std::vector<uint8_t> data;
    if (h.DataToDeviceTransferLength)
        data.assign(r.in + h.DataToDeviceBufferOffset,
                    r.in + h.DataToDeviceBufferOffset + h.DataToDeviceTransferLength);
    else
        data.assign(h.DataFromDeviceTransferLength, 0);
    cmd.data = data.empty() ? nullptr : data.data();
    cmd.data_len = static_cast<uint32_t>(data.size());
    const size_t echo = std::min<size_t>(r.in_len, r.out_len);
    if (r.out != r.in)
        std::memmove(r.out, r.in, echo);
    r.returned = static_cast<win::DWORD>(echo);
    NvmeCompletion done = nevox_execute(c, cmd, nevox_transfer(h));
    auto set = [&](size_t field, uint32_t v) { std::memcpy(r.out + field, &v, 4); };
    set(offsetof(StorageProtocolCommand, FixedProtocolReturnData), done.dw0);
    // A failed NVMe command still returns ERROR_SUCCESS; the caller learns of it from ReturnStatus
    // and ErrorCode.
    if (done.ok()) {
        set(offsetof(StorageProtocolCommand, ReturnStatus), L::kStorageProtocolStatusSuccess);
        if (h.DataFromDeviceTransferLength) {
            std::memcpy(r.out + h.DataFromDeviceBufferOffset, data.data(), done.transferred);
            set(offsetof(StorageProtocolCommand, DataFromDeviceTransferLength), done.transferred);
        }
    } else {
        set(offsetof(StorageProtocolCommand, ReturnStatus), L::kStorageProtocolStatusError);
        set(offsetof(StorageProtocolCommand, ErrorCode), done.status_field());
    }
    return win::ERROR_SUCCESS;
}

} // namespace kvsim
