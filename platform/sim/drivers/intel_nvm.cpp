#include "sim/drivers/intel_nvm.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "sim/drivers/nevox.h"
#include "sim/layouts/intel_raid.h"
#include "sim/layouts/nvme.h"
#include "sim/layouts/srb.h"
#include "win/base.h"

namespace kvsim {
namespace {

namespace L = kvsim::layout;

constexpr uint8_t kOpFirmwareCommit = 0x10;
constexpr uint8_t kOpFirmwareDownload = 0x11;
constexpr uint32_t kGarbageLength = 0xFFFFFFF0u;

NvmeCommand command_at(const SrbRequest& q, uint32_t off) {
    return nvme_command_from_sqe([&](uint32_t i) { return q.u32(off + 4 * i); });
}

// The IntelNvm request carries the opcode alone in its dword 0: the driver fills in the
// command identifier and the rest, so any bit above the opcode is one it refuses.
NvmeCommand intel_nvm_command_at(const SrbRequest& q, uint32_t off) {
    NvmeCommand c = command_at(q, off);
    c.dword0_reserved = q.u32(off) & 0xFFFFFF00u;
    return c;
}

void put_completion(SrbRequest& q, uint32_t off, const NvmeCompletion& c) {
    q.put32(off, c.dw0);
    q.put32(off + 4, 0);
    q.put32(off + 8, 0);
    q.put32(off + 12, uint32_t{c.status_field()} << 16);
}

// Direction of an "NvmeRAID" pass-through.
constexpr uint32_t kDirNone = 0, kDirToDrive = 1, kDirFromDrive = 2;

// Whether a command can move data in `direction`: bits 1:0 of every NVMe opcode say
// which way its data go (01b to the controller, 10b from it, 11b both, 00b none); a
// command without data may name any opcode.
bool transfers(uint8_t opcode, uint32_t direction) {
    const uint32_t bits = opcode & 0x3u;
    return direction == kDirNone || (bits & direction) != 0;
}

bool needs_reset(const NvmeCompletion& c) {
    return c.sct == L::kNvmeSctCommandSpecific && c.sc == L::kNvmeScFwNeedsReset;
}

} // namespace

win::DWORD intel_nvm_pass_through(const std::shared_ptr<NvmeDrive>& drive, RaidFault fault,
                                  IoRequest& r, SrbRequest& q, const Controller* nevox) {
    if (fault == RaidFault::Fail)
        return win::ERROR_IO_DEVICE;
    // A request the driver cannot take apart fails the call: the caller reads no
    // ReturnCode, and a completion left at zero would read as a success.
    if (q.control_code != L::kIntelNvmPassThrough || q.size() < L::kIntelNvmFixed ||
        q.u8(L::kIntelNvmVersion) != 1)
        return win::ERROR_INVALID_PARAMETER;
    uint32_t off = q.u32(L::kIntelNvmDataOffset), len = q.u32(L::kIntelNvmDataLength);
    if (len != 0 && (off < L::kIntelNvmFixed || !q.fits(off, len)))
        return win::ERROR_INVALID_PARAMETER;
    // The port finds no NVMe drive at that address: the request does not complete.
    if (!drive)
        return win::ERROR_IO_DEVICE;
    if (fault == RaidFault::ReturnCode) {
        srb_finish(r, q, L::kFirmwareStatusError);
        return win::ERROR_SUCCESS;
    }
    NvmeCommand c = intel_nvm_command_at(q, L::kIntelNvmCommand);
    NvmeCompletion done;
    if (c.opcode == kOpFirmwareCommit || c.opcode == kOpFirmwareDownload) {
        // Firmware goes through the driver's firmware interface, never this way.
        done.sct = L::kNvmeSctGeneric;
        done.sc = 0x01; // invalid command opcode
    } else {
        std::vector<uint8_t> data(len ? q.buf.begin() + off : q.buf.end(),
                                  len ? q.buf.begin() + off + len : q.buf.end());
        c.data = data.empty() ? nullptr : data.data();
        c.data_len = len;
        if (nevox && nevox_command(*nevox, c)) {
            done = nevox_execute(*nevox, c, NevoxTransfer::Both);
        } else {
            std::lock_guard g(drive->mutex);
            done = drive->execute(c);
        }
        if (done.gone)
            return win::ERROR_DEVICE_NOT_CONNECTED;
        if (len)
            std::memcpy(q.buf.data() + off, data.data(), len);
    }
    put_completion(q, L::kIntelNvmCompletion, done);
    if (fault == RaidFault::Garbage)
        q.put32(L::kIntelNvmDataOffset, kGarbageLength);
    srb_finish(r, q, L::kFirmwareStatusSuccess, fault == RaidFault::Short);
    return win::ERROR_SUCCESS;
}

uint32_t intel_fw_nvme(NvmeDrive& d, const L::FirmwareRequestBlock& b, uint8_t* body, uint32_t len,
                       bool resets_after_commit) {
    std::lock_guard g(d.mutex);
    switch (b.Function) {
    case L::kFirmwareFunctionGetInfo: {
        if (len < sizeof(L::StorageFirmwareInfoV2))
            return L::kFirmwareStatusOutputBufferTooSmall;
        L::StorageFirmwareInfoV2 info;
        std::memcpy(&info, body, sizeof info);
        if (info.Version != L::kStorageFirmwareInfoStructureVersionV2 || info.Size < sizeof info)
            return L::kFirmwareStatusInvalidParameter;
        const auto& slots = d.slots();
        info.UpgradeSupport = 1;
        info.SlotCount = static_cast<uint8_t>(slots.size());
        info.ActiveSlot = d.active_slot();
        info.PendingActivateSlot =
            d.pending_slot() ? d.pending_slot() : L::kStorageFirmwareInfoInvalidSlot;
        info.FirmwareShared = 0;
        std::memset(info.Reserved, 0, sizeof info.Reserved);
        info.ImagePayloadAlignment = 4096;
        info.ImagePayloadMaxSize = 128 * 1024;
        std::memcpy(body, &info, sizeof info);
        uint32_t at = sizeof info;
        for (size_t i = 0; i < slots.size(); ++i, at += sizeof(L::StorageFirmwareSlotInfoV2)) {
            if (len - at < sizeof(L::StorageFirmwareSlotInfoV2))
                return L::kFirmwareStatusOutputBufferTooSmall;
            L::StorageFirmwareSlotInfoV2 s{};
            s.SlotNumber = static_cast<uint8_t>(i + 1);
            const std::string& rev = slots[i].revision;
            std::memcpy(s.Revision, rev.data(), std::min(rev.size(), sizeof s.Revision));
            std::memcpy(body + at, &s, sizeof s);
        }
        return L::kFirmwareStatusSuccess;
    }
    case L::kFirmwareFunctionDownload: {
        if (len < sizeof(L::StorageFirmwareDownloadV2))
            return L::kFirmwareStatusInvalidParameter;
        L::StorageFirmwareDownloadV2 dl;
        std::memcpy(&dl, body, sizeof dl);
        if (dl.Version != L::kStorageFirmwareDownloadStructureVersionV2 || dl.Size < sizeof dl ||
            dl.BufferSize == 0 || dl.BufferSize > len - sizeof dl || dl.BufferSize % 4 != 0 ||
            dl.Offset % 4 != 0 || dl.Offset / 4 > 0xFFFFFFFFu)
            return L::kFirmwareStatusInvalidParameter;
        NvmeCommand c;
        c.opcode = kOpFirmwareDownload;
        c.cdw10 = static_cast<uint32_t>(dl.BufferSize / 4 - 1);
        c.cdw11 = static_cast<uint32_t>(dl.Offset / 4);
        c.data = body + sizeof dl;
        c.data_len = static_cast<uint32_t>(dl.BufferSize);
        NvmeCompletion done = d.execute(c);
        if (done.gone)
            return L::kFirmwareStatusDeviceError;
        if (!done.ok())
            return done.sct == L::kNvmeSctGeneric && done.sc == L::kNvmeScInvalidField
                       ? L::kFirmwareStatusInvalidParameter
                       : L::kFirmwareStatusDeviceError;
        return L::kFirmwareStatusSuccess;
    }
    case L::kFirmwareFunctionActivate: {
        if (len < sizeof(L::StorageFirmwareActivate))
            return L::kFirmwareStatusInvalidParameter;
        L::StorageFirmwareActivate act;
        std::memcpy(&act, body, sizeof act);
        if (act.Version != L::kStorageFirmwareActivateStructureVersion || act.Size < sizeof act)
            return L::kFirmwareStatusInvalidParameter;
        // The driver picks the commit action: at once where the drive can, otherwise
        // at the next controller reset.
        uint8_t ca = d.activation_without_reset() ? 3 : 1;
        NvmeCommand c;
        c.opcode = kOpFirmwareCommit;
        c.cdw10 = (act.SlotToActivate & 0x7u) | uint32_t{ca} << 3;
        NvmeCompletion done = d.execute(c);
        if (done.gone)
            return L::kFirmwareStatusDeviceError;
        bool pending = (ca == 1 && done.ok()) || needs_reset(done);
        if (pending && resets_after_commit) {
            d.controller_reset();
            return L::kFirmwareStatusSuccess;
        }
        if (pending ||
            (done.sct == L::kNvmeSctCommandSpecific &&
             (done.sc == L::kNvmeScFwNeedsConvReset || done.sc == L::kNvmeScFwNeedsSubsysReset)))
            return L::kFirmwareStatusPowerCycleRequired;
        if (done.ok())
            return L::kFirmwareStatusSuccess;
        if (done.sct == L::kNvmeSctCommandSpecific && done.sc == L::kNvmeScInvalidFwSlot)
            return L::kFirmwareStatusInvalidSlot;
        if (done.sct == L::kNvmeSctCommandSpecific && done.sc == L::kNvmeScInvalidFwImage)
            return L::kFirmwareStatusInvalidImage;
        return L::kFirmwareStatusDeviceError;
    }
    default:
        return L::kFirmwareStatusIllegalRequest;
    }
}

win::DWORD rste_nvme_pass_through(const std::shared_ptr<NvmeDrive>& drive, RaidFault fault,
                                  bool resets_after_commit, IoRequest& r, SrbRequest& q) {
    if (fault == RaidFault::Fail)
        return win::ERROR_IO_DEVICE;
    const uint32_t len = q.u32(L::kRsteDataLength);
    const uint32_t direction = q.u32(L::kRsteDirection);
    if (q.size() < L::kRsteData || q.u32(L::kRsteQueueId) > 0xFFFF ||
        q.u32(L::kRsteReturnBufferLength) != q.size() || q.u32(L::kRsteMetaDataLength) != 0 ||
        direction > kDirFromDrive || !q.fits(L::kRsteData, len) ||
        (direction == kDirNone && len != 0) ||
        !transfers(static_cast<uint8_t>(q.u32(L::kRsteCommand)), direction))
        return win::ERROR_INVALID_PARAMETER;
    if (!drive)
        return win::ERROR_INVALID_PARAMETER; // no member with that disk id
    if (fault == RaidFault::ReturnCode) {
        srb_finish(r, q, 1);
        return win::ERROR_SUCCESS;
    }
    NvmeCommand c = command_at(q, L::kRsteCommand);
    c.admin = q.u32(L::kRsteQueueId) == 0;
    // Data moves one way only: the drive sees none of the request's bytes for a read,
    // and a write leaves the request's data area as it came.
    std::vector<uint8_t> data(len, 0);
    if (direction == kDirToDrive)
        std::memcpy(data.data(), q.buf.data() + L::kRsteData, len);
    c.data = data.empty() ? nullptr : data.data();
    c.data_len = len;
    NvmeCompletion done;
    {
        std::lock_guard g(drive->mutex);
        done = drive->execute(c);
        // The driver resets the controller when a commit asks for it, and the commit
        // is then complete.
        if (c.opcode == kOpFirmwareCommit && resets_after_commit &&
            (needs_reset(done) || (done.ok() && drive->pending_slot() != 0))) {
            drive->controller_reset();
            done.sct = 0;
            done.sc = 0;
        }
    }
    if (done.gone)
        return win::ERROR_DEVICE_NOT_CONNECTED;
    if (direction == kDirFromDrive)
        std::memcpy(q.buf.data() + L::kRsteData, data.data(), len);
    put_completion(q, L::kRsteCompletion, done);
    q.put32(L::kRsteDataLength, fault == RaidFault::Garbage ? kGarbageLength : done.transferred);
    srb_finish(r, q, 0, fault == RaidFault::Short);
    return win::ERROR_SUCCESS;
}

} // namespace kvsim
