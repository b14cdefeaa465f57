// Intel RST for SATA drives. The disk handle answers ATA pass-through, SCSI
// pass-through through the SAT layer and the SCSI address; the \\.\ScsiN: port answers
// the "IntelFw " miniport requests (get information, download, activate) addressed by
// path, target and lun, with their outcome in SRB_IO_CONTROL.ReturnCode. The port
// refuses an open whose share mode conflicts with an open elsewhere.
//
// NVMe drives on its ports take the "IntelNvm" pass-through and the same "IntelFw "
// requests; with a "raid" description the port answers CSMI as well (phys, RAID sets
// and their members, STP pass-through), and RAID members that are no Windows disk of
// their own are reached by their address all the same.
#include <algorithm>
#include <cstring>
#include <vector>

#include "sim/drivers/ata_driver_common.h"
#include "sim/drivers/csmi.h"
#include "sim/drivers/drivers.h"
#include "sim/drivers/intel_nvm.h"
#include "sim/drivers/nevox.h"
#include "sim/drives/nvme_scsi.h"
#include "sim/drives/scsi_drive.h"
#include "sim/layouts/intel_fw.h"
#include "sim/layouts/intel_raid.h"
#include "win/base.h"
#include "win/ioctl.h"

namespace kvsim {

namespace {

namespace L = kvsim::layout;

constexpr uint8_t kSataSlot = 0;
constexpr uint32_t kSrbHeader = sizeof(L::SrbIoControl);
constexpr uint32_t kRequestFixed = sizeof(L::IntelFwRequest);

struct PortOpen {
    win::DWORD access = 0;
    win::DWORD share = 0;
};

// Windows' share check: each open's access must be allowed by every other open's
// share mode, both ways. Opens without read or write access take part in neither.
bool conflicts(const PortOpen& a, const PortOpen& b) {
    auto reads = [](const PortOpen& o) { return (o.access & win::GENERIC_READ) != 0; };
    auto writes = [](const PortOpen& o) { return (o.access & win::GENERIC_WRITE) != 0; };
    auto clash = [&](const PortOpen& x, const PortOpen& y) {
        return (reads(x) && !(y.share & win::FILE_SHARE_READ)) ||
               (writes(x) && !(y.share & win::FILE_SHARE_WRITE));
    };
    bool a_uses = reads(a) || writes(a), b_uses = reads(b) || writes(b);
    if (!a_uses || !b_uses)
        return false;
    return clash(a, b) || clash(b, a);
}

class IntelRstDriver : public AtaDiskDriver {
  public:
    explicit IntelRstDriver(Controller& c) : model_(c.raid), nevox_(is_nevox(c)) {
        attach(&c);
        csmi_.name = "iaStorAC";
        csmi_.description = "Intel(R) Rapid Storage Technology";
        csmi_.sas_address = {0x50, 0x01, 0x00, 0x00, 0x00, 0x00, 0x80, 0x86};
        // Another process (a vendor service, say) holding the port open.
        auto it =
            c.settings.is_object() ? c.settings.find("held_open_elsewhere") : c.settings.end();
        if (c.settings.is_object() && it != c.settings.end() && it->is_boolean() && it->get<bool>())
            port_opens_.push_back(PortOpen{win::GENERIC_READ | win::GENERIC_WRITE,
                                           win::FILE_SHARE_READ | win::FILE_SHARE_WRITE});
    }
    const char* name() const override { return "intel_rst"; }

    win::DWORD open(const OpenTarget& t, win::DWORD access, win::DWORD share) override {
        if (t.kind != OpenTarget::Kind::StoragePort)
            return Driver::open(t, access, share);
        std::lock_guard g(driver_mutex_);
        PortOpen o{access, share};
        for (const PortOpen& e : port_opens_)
            if (conflicts(o, e))
                return win::ERROR_SHARING_VIOLATION;
        port_opens_.push_back(o);
        return win::ERROR_SUCCESS;
    }

    void close(const OpenTarget& t) override {
        if (t.kind != OpenTarget::Kind::StoragePort) {
            Driver::close(t);
            return;
        }
        // The close does not say which open it ends; the most recent one is the best
        // guess, and an open held elsewhere is never ended here.
        std::lock_guard g(driver_mutex_);
        if (port_opens_.size() > held_elsewhere())
            port_opens_.pop_back();
    }

  protected:
    ScsiTarget* scsi_target(const OpenTarget& t) override {
        Attachment* a = attachment(t);
        // A RAID volume's disk answers SCSI as the driver's own target.
        if (auto volume = a ? std::dynamic_pointer_cast<ScsiDrive>(a->drive) : nullptr)
            return volume.get();
        auto n = a ? std::dynamic_pointer_cast<NvmeDrive>(a->drive) : nullptr;
        if (!n)
            return AtaDiskDriver::scsi_target(t);
        std::lock_guard g(driver_mutex_);
        auto& slot = nvme_scsi_[n.get()];
        if (!slot)
            slot = std::make_unique<NvmeScsiTranslation>(n);
        return slot.get();
    }

    bool ioctl_own(const OpenTarget& t, IoRequest& r, win::DWORD& error) override {
        if (t.kind == OpenTarget::Kind::StoragePort) {
            error = r.code == win::IOCTL_SCSI_MINIPORT ? miniport(r) : win::ERROR_INVALID_FUNCTION;
            return true;
        }
        switch (r.code) {
        case win::IOCTL_ATA_PASS_THROUGH:
            error = ata_pass_through(t, r);
            return true;
        case win::IOCTL_STORAGE_PROTOCOL_COMMAND:
            // The vendor commands of a NevoX controller on RST's ports reach its
            // firmware; RST passes no other protocol command.
            error = nevox_protocol_command(*controller_, r);
            return true;
        case win::IOCTL_STORAGE_FIRMWARE_GET_INFO:
        case win::IOCTL_STORAGE_FIRMWARE_DOWNLOAD:
        case win::IOCTL_STORAGE_FIRMWARE_ACTIVATE:
            // RST keeps firmware updates to its own interface on the port.
            error = win::ERROR_INVALID_FUNCTION;
            return true;
        default:
            return false;
        }
    }

  private:
    size_t held_elsewhere() const {
        const json& s = controller_->settings;
        auto it = s.is_object() ? s.find("held_open_elsewhere") : s.end();
        return s.is_object() && it != s.end() && it->is_boolean() && it->get<bool>() ? 1 : 0;
    }

    Attachment* find(uint8_t path, uint8_t target, uint8_t lun) {
        for (Attachment& a : controller_->disks)
            if (a.drive && a.path_id == path && a.target_id == target && a.lun == lun)
                return &a;
        return nullptr;
    }

    // The drive at an address: a disk of the port, or a RAID member behind it.
    DrivePtr drive_at(uint8_t path, uint8_t target, uint8_t lun) {
        if (Attachment* a = find(path, target, lun))
            return a->drive;
        const RaidDevice* d = model_ && !nevox_ ? model_->by_address(path, target, lun) : nullptr;
        return d ? d->drive : nullptr;
    }

    bool resets_after_commit() const { return !model_ || model_->resets_after_commit; }

    win::DWORD miniport(IoRequest& r) {
        L::SrbIoControl h;
        if (win::DWORD e = srb_check(r, h))
            return e;
        uint32_t total = h.HeaderLength + h.Length;
        if (std::memcmp(h.Signature, L::kIntelNvmSignature, sizeof h.Signature) == 0 ||
            std::memcmp(h.Signature, L::kIntelFwSignature, sizeof h.Signature) != 0) {
            SrbRequest q;
            if (win::DWORD e = srb_read(r, q))
                return e;
            win::DWORD error = win::ERROR_INVALID_FUNCTION;
            if (q.signature_is(L::kIntelNvmSignature)) {
                auto d = std::dynamic_pointer_cast<NvmeDrive>(drive_at(
                    q.u8(L::kIntelNvmPathId), q.u8(L::kIntelNvmTargetId), q.u8(L::kIntelNvmLun)));
                return intel_nvm_pass_through(
                    d, model_ && !nevox_ ? model_->fault("intel_nvm") : RaidFault::None, r, q,
                    nevox_ ? controller_ : nullptr);
            }
            // A NevoX controller's drives sit behind its own firmware, on no phy of RST.
            if (model_ && !nevox_ && csmi_request(*model_, csmi_, r, q, error))
                return error;
            return win::ERROR_INVALID_FUNCTION;
        }

        std::vector<uint8_t> buf(r.in, r.in + total);
        win::DWORD fault = win::ERROR_SUCCESS;
        uint32_t rc = request(buf, h, fault);
        if (rc == kDriverFault)
            return fault;
        std::memcpy(buf.data() + offsetof(L::SrbIoControl, ReturnCode), &rc, sizeof rc);
        std::memcpy(r.out, buf.data(), total);
        r.returned = total;
        return win::ERROR_SUCCESS;
    }

    static constexpr uint32_t kDriverFault = 0xFFFFFFFFu;

    // The request's outcome as a FIRMWARE_STATUS value (kDriverFault: DeviceIoControl
    // fails with `fault`).
    uint32_t request(std::vector<uint8_t>& buf, const L::SrbIoControl& h, win::DWORD& fault) {
        if (h.ControlCode != L::kIntelFwControlCode)
            return L::kFirmwareStatusIllegalRequest;
        uint32_t total = static_cast<uint32_t>(buf.size());
        if (h.HeaderLength != kSrbHeader || total < kRequestFixed)
            return L::kFirmwareStatusInvalidParameter;
        L::IntelFwRequest q;
        std::memcpy(&q, buf.data(), kRequestFixed);
        const L::FirmwareRequestBlock& b = q.Block;
        if (q.Version != 1 || b.Version != L::kFirmwareRequestBlockStructureVersion ||
            b.Size < sizeof(L::FirmwareRequestBlock) || b.DataBufferOffset < kRequestFixed ||
            uint64_t{b.DataBufferOffset} + b.DataBufferLength > total)
            return L::kFirmwareStatusInvalidParameter;
        if (auto n = std::dynamic_pointer_cast<NvmeDrive>(drive_at(q.PathId, q.TargetId, q.Lun))) {
            fault = driver_command(-1, total);
            if (fault != win::ERROR_SUCCESS)
                return kDriverFault;
            return intel_fw_nvme(*n, b, buf.data() + b.DataBufferOffset, b.DataBufferLength,
                                 resets_after_commit());
        }
        if (b.Flags & L::kFirmwareRequestFlagController)
            return L::kFirmwareStatusIllegalRequest;
        Attachment* a = find(q.PathId, q.TargetId, q.Lun);
        auto d = a ? ata_drive(*a) : nullptr;
        if (!d)
            return L::kFirmwareStatusInvalidParameter;
        uint8_t* body = buf.data() + b.DataBufferOffset;
        uint32_t len = b.DataBufferLength;
        switch (b.Function) {
        case L::kFirmwareFunctionGetInfo:
            return get_info(*a, *d, body, len, fault);
        case L::kFirmwareFunctionDownload:
            return download(*d, body, len, fault);
        case L::kFirmwareFunctionActivate:
            return activate_request(*d, body, len, fault);
        default:
            return L::kFirmwareStatusIllegalRequest;
        }
    }

    uint32_t get_info(Attachment& a, AtaDrive& d, uint8_t* body, uint32_t len, win::DWORD& fault) {
        if (len < sizeof(L::StorageFirmwareInfoV2))
            return L::kFirmwareStatusOutputBufferTooSmall;
        L::StorageFirmwareInfoV2 info;
        std::memcpy(&info, body, sizeof info);
        if (info.Version != L::kStorageFirmwareInfoStructureVersionV2 || info.Size < sizeof info)
            return L::kFirmwareStatusInvalidParameter;
        fault = driver_command(ata::kCmdIdentify, 0);
        if (fault != win::ERROR_SUCCESS)
            return kDriverFault;
        if (d.gone())
            return L::kFirmwareStatusDeviceError;
        const AtaDriveConfig& cfg = d.config();
        info.UpgradeSupport = cfg.dm_offsets_deferred ? 1 : 0;
        info.SlotCount = 1;
        info.ActiveSlot = kSataSlot;
        info.PendingActivateSlot = L::kStorageFirmwareInfoInvalidSlot;
        info.FirmwareShared = 0;
        std::memset(info.Reserved, 0, sizeof info.Reserved);
        info.ImagePayloadAlignment = payload_alignment();
        info.ImagePayloadMaxSize = payload_max_size(cfg);
        if (garbage(a))
            info.SlotCount = 0xFF;
        std::memcpy(body, &info, sizeof info);
        if (len - sizeof info < sizeof(L::StorageFirmwareSlotInfoV2))
            return L::kFirmwareStatusOutputBufferTooSmall;
        L::StorageFirmwareSlotInfoV2 s{};
        s.SlotNumber = kSataSlot;
        s.ReadOnly = 0;
        std::string rev = identify_revision(d);
        std::memcpy(s.Revision, rev.data(), std::min(rev.size(), sizeof s.Revision));
        std::memcpy(body + sizeof info, &s, sizeof s);
        return L::kFirmwareStatusSuccess;
    }

    uint32_t download(AtaDrive& d, uint8_t* body, uint32_t len, win::DWORD& fault) {
        if (len < sizeof(L::StorageFirmwareDownloadV2))
            return L::kFirmwareStatusInvalidParameter;
        L::StorageFirmwareDownloadV2 dl;
        std::memcpy(&dl, body, sizeof dl);
        if (dl.Version != L::kStorageFirmwareDownloadStructureVersionV2 || dl.Size < sizeof dl ||
            dl.BufferSize == 0 || dl.BufferSize > len - sizeof dl)
            return L::kFirmwareStatusInvalidParameter;
        // FFh: the slot the driver picks, which for a SATA drive is its only one.
        if (dl.Slot != L::kStorageFirmwareInfoInvalidSlot && dl.Slot != kSataSlot)
            return L::kFirmwareStatusInvalidSlot;
        const AtaDriveConfig& cfg = d.config();
        // DOWNLOAD MICROCODE moves whole blocks: a chunk that is not made of them would
        // lose its tail, so it is refused rather than cut.
        if (dl.Offset % payload_alignment() != 0 || dl.BufferSize % payload_alignment() != 0 ||
            dl.BufferSize > payload_max_size(cfg) || dl.Offset / 512 > 0xFFFF)
            return L::kFirmwareStatusInvalidParameter;
        if (!cfg.dm_offsets_deferred)
            return L::kFirmwareStatusIllegalRequest;
        FwResult res =
            download_chunk(d, dl.Offset, body + sizeof dl, static_cast<uint32_t>(dl.BufferSize));
        switch (res.outcome) {
        case FwOutcome::Done:
            return L::kFirmwareStatusSuccess;
        case FwOutcome::Aborted:
            return L::kFirmwareStatusCommandAbort;
        case FwOutcome::Gone:
            return L::kFirmwareStatusDeviceError;
        case FwOutcome::Fault:
            break;
        }
        fault = res.fault;
        return kDriverFault;
    }

    uint32_t activate_request(AtaDrive& d, uint8_t* body, uint32_t len, win::DWORD& fault) {
        if (len < sizeof(L::StorageFirmwareActivate))
            return L::kFirmwareStatusInvalidParameter;
        L::StorageFirmwareActivate act;
        std::memcpy(&act, body, sizeof act);
        if (act.Version != L::kStorageFirmwareActivateStructureVersion || act.Size < sizeof act)
            return L::kFirmwareStatusInvalidParameter;
        if (act.SlotToActivate != kSataSlot)
            return L::kFirmwareStatusInvalidSlot;
        if (!d.config().dm_offsets_deferred)
            return L::kFirmwareStatusIllegalRequest;
        FwResult res = activate(d);
        switch (res.outcome) {
        case FwOutcome::Done:
            return res.waits_for == ActivationTiming::PowerCycle
                       ? L::kFirmwareStatusPowerCycleRequired
                       : L::kFirmwareStatusSuccess;
        case FwOutcome::Aborted:
            // The drive refuses activation of an image it cannot use.
            return L::kFirmwareStatusInvalidImage;
        case FwOutcome::Gone:
            return L::kFirmwareStatusDeviceError;
        case FwOutcome::Fault:
            break;
        }
        fault = res.fault;
        return kDriverFault;
    }

    std::vector<PortOpen> port_opens_; // under driver_mutex_
    std::shared_ptr<RaidModel> model_; // null: the port answers no CSMI
    bool nevox_ = false; // a Marvell NevoX controller: model_ lists its drives, not RST's
    CsmiIdentity csmi_;
    std::map<const Drive*, std::unique_ptr<NvmeScsiTranslation>> nvme_scsi_;
};

} // namespace

std::unique_ptr<Driver> make_intel_rst_driver(Controller& c, const Environment&) {
    return std::make_unique<IntelRstDriver>(c);
}

} // namespace kvsim
