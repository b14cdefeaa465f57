// Intel RSTe ("enterprise") for NVMe drives. Its drives are not Windows disks of their
// own: RAID volumes, their members, pass-through and spare disks are listed and
// reached through "NvmeRAID" miniport requests on the controller's SCSI port, each
// drive by the disk id the driver gives it. Disks the file lists besides (a volume's
// synthetic disk, say) answer the common disk requests and SCSI.
#include <cstring>

#include "sim/drivers/drivers.h"
#include "sim/drivers/intel_nvm.h"
#include "sim/drivers/storage_driver.h"
#include "sim/drives/nvme_scsi.h"
#include "sim/drives/scsi_drive.h"
#include "sim/layouts/intel_raid.h"
#include "win/base.h"
#include "win/ioctl.h"

namespace kvsim {
namespace {

namespace L = kvsim::layout;

// A count with all bits set, more entries than a request with 32-bit lengths can carry.
constexpr uint32_t kGarbageCount = 0xFFFFFFFFu;
// Also the highest volume number that volume_info and volume_config accept under Flood, so that
// each volume the flooded count announces can be asked for.
constexpr uint32_t kFloodCount = 255;

// Splits requests by the kind of handle. On the storage port, ioctl_own takes them all, and
// miniport sends each "NvmeRAID" control code to its handler. On a disk, ioctl_own declines and
// scsi_target supplies that disk's SCSI side. The handlers in this class keep one order: a set
// fault first, then the size check, then the answer and srb_finish. A request with Fail set
// therefore gets ERROR_IO_DEVICE even when its buffer is too small.
class RsteDriver : public StorageDriverBase {
  public:
    // Without a "raid" object the model is empty, so the counts are 0 and no disk id is found.
    // Expanders have no drive and are passed over by the NVMe check.
    explicit RsteDriver(Controller& c) : model_(c.raid ? c.raid : std::make_shared<RaidModel>()) {
        attach(&c);
        for (size_t i = 0; i < model_->devices.size(); ++i)
            if (model_->devices[i].drive &&
                !std::dynamic_pointer_cast<NvmeDrive>(model_->devices[i].drive))
                throw MachineError("raid.devices[" + std::to_string(i) +
                                   "]: Intel RSTe carries NVMe drives only");
        // Each disk adds one target or stops the constructor, so targets_[i] belongs to
        // c.disks[i], and scsi_target relies on that. A SCSI disk serves as its own target; an
        // NVMe drive needs a translation.
        for (size_t i = 0; i < c.disks.size(); ++i) {
            const DrivePtr& d = c.disks[i].drive;
            if (auto n = std::dynamic_pointer_cast<NvmeDrive>(d))
                targets_.push_back(std::make_shared<NvmeScsiTranslation>(n));
            else if (auto s = std::dynamic_pointer_cast<ScsiDrive>(d))
                targets_.push_back(s);
            else
                throw MachineError("disks[" + std::to_string(i) +
                                   "]: an Intel RSTe disk is an NVMe drive or a volume's SCSI "
                                   "disk");
        }
    }
    const char* name() const override { return "intel_rste"; }

  protected:
    // True means the request is settled and `error` holds its result. Port requests other than the
    // miniport one are refused here and do not go on to the common handling.
    bool ioctl_own(const OpenTarget& t, IoRequest& r, win::DWORD& error) override {
        if (t.kind != OpenTarget::Kind::StoragePort)
            return false;
        error = r.code == win::IOCTL_SCSI_MINIPORT ? miniport(r) : win::ERROR_INVALID_FUNCTION;
        return true;
    }

    ScsiTarget* scsi_target(const OpenTarget& t) override {
        if (t.kind != OpenTarget::Kind::Disk || t.disk < 0 ||
            static_cast<size_t>(t.disk) >= targets_.size())
            return nullptr;
        return targets_[static_cast<size_t>(t.disk)].get();
    }

  private:
    win::DWORD miniport(IoRequest& r) {
        SrbRequest q;
        if (win::DWORD e = srb_read(r, q))
            return e;
        // The signature is checked before the control code, since a code has its meaning only
        // within a signature. Another signature gives ERROR_INVALID_FUNCTION, an unknown code
        // under this one ERROR_INVALID_PARAMETER.
        if (!q.signature_is(L::kNvmeRaidSignature))
            return win::ERROR_INVALID_FUNCTION;
        const RaidModel& m = *model_;
        switch (q.control_code) {
        case L::kRsteNvmePassThrough: {
            // The caller puts the disk id in the header's return code field. An id of 0, or one
            // that no drive has, gives null, which is passed on in place of the drive.
            const RaidDevice* d = m.by_disk_id(q.return_code_in);
            return rste_nvme_pass_through(d ? std::dynamic_pointer_cast<NvmeDrive>(d->drive)
                                            : nullptr,
                                          m.fault("nvme"), m.resets_after_commit, r, q);
        }
        case L::kRsteGetNumRaidVolumes:
            return count(r, q, "volumes", static_cast<uint32_t>(m.sets.size()), kGarbageCount);
        case L::kRsteGetNumPassthroughDisks:
            // The driver has no request for the number of spare disks of its own; this
            // one answers the pass-through disks.
            return count(r, q, "passthrough_count", static_cast<uint32_t>(m.passthrough.size()),
                         kGarbageCount);
        case L::kRsteGetRaidInformation:
            return volume_info(r, q);
        case L::kRsteGetRaidConfig:
            return volume_config(r, q);
        case L::kRsteGetPassthroughDisks:
            return disk_list(r, q, "passthrough_list", m.passthrough);
        case L::kRsteGetSpareDisks:
            return disk_list(r, q, "spare_list", m.spares);
        default:
            return win::ERROR_INVALID_PARAMETER;
        }
    }

    // A fault set for the request: the error DeviceIoControl reports, or 0 with the
    // answer written (ReturnCode, short); -1 to answer normally.
    static int64_t fault(RaidFault f, IoRequest& r, SrbRequest& q) {
        // The result is wider than a DWORD so that -1 cannot be mistaken for an error code;
        // callers test for e >= 0. Garbage and Flood come out as -1 too, because they change the
        // contents of an answer, which only the caller can write.
        switch (f) {
        case RaidFault::Fail:
            return win::ERROR_IO_DEVICE;
        case RaidFault::ReturnCode:
            srb_finish(r, q, 1);
            return 0;
        case RaidFault::Short:
            srb_finish(r, q, 0, true);
            return 0;
        default:
            return -1;
        }
    }

    win::DWORD count(IoRequest& r, SrbRequest& q, const char* request, uint32_t n,
                     uint32_t garbage) {
        RaidFault f = model_->fault(request);
        if (int64_t e = fault(f, r, q); e >= 0)
            return static_cast<win::DWORD>(e);
        if (q.size() < L::kRsteCountSize)
            return win::ERROR_INVALID_PARAMETER;
        q.put32(L::kRsteCount, f == RaidFault::Garbage ? garbage
                               : f == RaidFault::Flood ? kFloodCount
                                                       : n);
        srb_finish(r, q, 0);
        return win::ERROR_SUCCESS;
    }

    void put_entry(SrbRequest& q, uint32_t at, const RaidDevice& d) {
        DriveIdentity id;
        {
            // The drive's lock is held for reading the identity only; the entry is written after
            // its release.
            std::lock_guard g(d.drive->mutex);
            id = d.drive->identity();
        }
        q.put32(at + L::kRsteEntryDiskId, d.disk_id);
        put_text(q.buf.data() + at + L::kRsteEntryModel, 40, id.product);
        put_text(q.buf.data() + at + L::kRsteEntryFirmware, 8, id.revision);
        put_text(q.buf.data() + at + L::kRsteEntrySerial, 40, id.serial);
    }

    // The volume a 1-based index names, or null.
    const RaidSet* volume(uint32_t index) const {
        // Volume 1 is sets[0]. Testing for 0 keeps index - 1 from wrapping to a huge index.
        if (index == 0 || index > model_->sets.size())
            return nullptr;
        return &model_->sets[index - 1];
    }

    win::DWORD volume_info(IoRequest& r, SrbRequest& q) {
        RaidFault f = model_->fault("volume_info");
        if (int64_t e = fault(f, r, q); e >= 0)
            return static_cast<win::DWORD>(e);
        if (q.size() < L::kRsteInfoSize)
            return win::ERROR_INVALID_PARAMETER;
        const RaidSet* s = volume(q.u32(L::kRsteInfoVolume));
        // Under Flood the numbers 1 to 255 all answer. With one set in the file, volume 1 keeps
        // its name and type but reports 255 members, and volume 2 is described by `flooded`, as
        // RAID0.
        const bool flood = f == RaidFault::Flood && q.u32(L::kRsteInfoVolume) >= 1 &&
                           q.u32(L::kRsteInfoVolume) <= kFloodCount;
        static const RaidSet flooded{"FLOOD", 0, {}};
        if (flood && !s)
            s = &flooded;
        if (!s)
            return win::ERROR_INVALID_PARAMETER;
        std::string type = "RAID" + std::to_string(s->raid_type);
        // The texts below are copied without a terminator; this zeroing is what ends them.
        std::memset(q.buf.data() + L::kRsteInfoRaidType, 0,
                    L::kRsteInfoSize - L::kRsteInfoRaidType);
        // Cut to 7 characters, which "RAID255", the longest text a uint8_t type can give, just
        // fills.
        std::memcpy(q.buf.data() + L::kRsteInfoRaidType, type.data(),
                    std::min<size_t>(7, type.size()));
        std::memcpy(q.buf.data() + L::kRsteInfoModel, s->name.data(),
                    std::min<size_t>(39, s->name.size()));
        std::memcpy(q.buf.data() + L::kRsteInfoFirmware, "1.0", 3);
        std::string serial = "RSTEVOL" + std::to_string(q.u32(L::kRsteInfoVolume));
        std::memcpy(q.buf.data() + L::kRsteInfoSerial, serial.data(), serial.size());
        q.put32(L::kRsteInfoMembers, f == RaidFault::Garbage ? kGarbageCount
                                     : flood                 ? kFloodCount
                                             : static_cast<uint32_t>(s->members.size()));
        srb_finish(r, q, 0);
        return win::ERROR_SUCCESS;
    }

    win::DWORD volume_config(IoRequest& r, SrbRequest& q) {
        const RaidFault f = model_->fault("volume_config");
        if (int64_t e = fault(f, r, q); e >= 0)
            return static_cast<win::DWORD>(e);
        // The return buffer length names the room for the entries, to the request's end.
        if (q.size() < L::kRsteConfigEntries ||
            q.u32(L::kRsteConfigReturnLength) != q.size() - L::kRsteConfigEntries)
            return win::ERROR_INVALID_PARAMETER;
        const uint32_t v = q.u32(L::kRsteConfigVolume);
        // Comes before the lookup in the sets, so a volume that the model does not have answers as
        // well.
        if (f == RaidFault::Flood && v >= 1 && v <= kFloodCount) {
            // 255 members, each with a disk id of its own.
            std::memset(q.buf.data() + L::kRsteConfigEntries, 0, q.size() - L::kRsteConfigEntries);
            uint32_t room = (q.size() - L::kRsteConfigEntries) / L::kRsteEntrySize;
            for (uint32_t k = 0; k < kFloodCount && k < room; ++k) {
                const uint32_t at = L::kRsteConfigEntries + k * L::kRsteEntrySize;
                // Steps of 1000 keep the ids of different volumes apart: volume 1 has 1001 to
                // 1255, volume 2 has 2001 to 2255.
                q.put32(at + L::kRsteEntryDiskId, v * 1000 + k + 1);
                put_text(q.buf.data() + at + L::kRsteEntryModel, 40, "FLOOD");
            }
            srb_finish(r, q, 0);
            return win::ERROR_SUCCESS;
        }
        const RaidSet* s = volume(q.u32(L::kRsteConfigVolume));
        if (!s)
            return win::ERROR_INVALID_PARAMETER;
        std::vector<const RaidDevice*> members;
        for (size_t i : s->members)
            members.push_back(&model_->devices[i]);
        fill_entries(q, L::kRsteConfigEntries, members);
        srb_finish(r, q, 0);
        return win::ERROR_SUCCESS;
    }

    win::DWORD disk_list(IoRequest& r, SrbRequest& q, const char* request,
                         const std::vector<size_t>& list) {
        if (int64_t e = fault(model_->fault(request), r, q); e >= 0)
            return static_cast<win::DWORD>(e);
        // The first test also guards the second: with fewer bytes than the header, the unsigned
        // subtraction would wrap. The length the caller states must be exact, so with 100 bytes
        // after the header only 100 is accepted.
        if (q.size() < L::kRsteListEntries ||
            q.u32(L::kRsteListReturnLength) != q.size() - L::kRsteListEntries)
            return win::ERROR_INVALID_PARAMETER;
        std::vector<const RaidDevice*> disks;
        for (size_t i : list)
            disks.push_back(&model_->devices[i]);
        fill_entries(q, L::kRsteListEntries, disks);
        srb_finish(r, q, 0);
        return win::ERROR_SUCCESS;
    }

    // As many entries as the caller's buffer holds; the rest of it is zeroed.
    void fill_entries(SrbRequest& q, uint32_t from, const std::vector<const RaidDevice*>& list) {
        // `from` must not lie past the end of the buffer, or the unsigned length wraps; both
        // callers check the size first.
        std::memset(q.buf.data() + from, 0, q.size() - from);
        // Rounded down, so a partial entry at the end stays zero. With room for two entries and a
        // list of five, the first two are written and the request still succeeds; the full number
        // comes from the count requests.
        uint32_t room = (q.size() - from) / L::kRsteEntrySize;
        for (uint32_t k = 0; k < list.size() && k < room; ++k)
            put_entry(q, from + k * L::kRsteEntrySize, *list[k]);
    }

    std::shared_ptr<RaidModel> model_;
    std::vector<std::shared_ptr<ScsiTarget>> targets_;
};

} // namespace

std::unique_ptr<Driver> make_intel_rste_driver(Controller& c, const Environment&) {
    return std::make_unique<RsteDriver>(c);
}

} // namespace kvsim
