// Intel RST for SATA drives. The disk handle answers ATA pass-through, SCSI
// pass-through through the SAT layer and the SCSI address; the \\.\ScsiN: port answers
// the "IntelFw " miniport requests (get information, download, activate) addressed by
// path, target and lun, with their outcome in SRB_IO_CONTROL.ReturnCode. The port
// refuses an open whose share mode conflicts with an open elsewhere.
#include <algorithm>
#include <cstring>
#include <vector>

#include "sim/ata/ata_driver_common.h"
#include "sim/drivers.h"
#include "sim/layouts/intel_fw.h"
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
    explicit IntelRstDriver(Controller& c) {
        attach(&c);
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
    bool ioctl_own(const OpenTarget& t, IoRequest& r, win::DWORD& error) override {
        if (t.kind == OpenTarget::Kind::StoragePort) {
            error = r.code == win::IOCTL_SCSI_MINIPORT ? miniport(r) : win::ERROR_INVALID_FUNCTION;
            return true;
        }
        switch (r.code) {
        case win::IOCTL_ATA_PASS_THROUGH:
            error = ata_pass_through(t, r);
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

    win::DWORD miniport(IoRequest& r) {
        if (r.in == nullptr || r.in_len < kSrbHeader)
            return win::ERROR_INVALID_PARAMETER;
        L::SrbIoControl h;
        std::memcpy(&h, r.in, kSrbHeader);
        // The port's checks: the header and the length it announces fit the buffer, and
        // the answer fits where it is written back.
        uint32_t buflen = std::max(r.in_len, r.out_len);
        if (h.HeaderLength < kSrbHeader || h.HeaderLength > buflen ||
            h.Length > buflen - h.HeaderLength)
            return win::ERROR_INVALID_PARAMETER;
        uint32_t total = h.HeaderLength + h.Length;
        if (r.out == nullptr || r.out_len < total || r.in_len < total)
            return win::ERROR_INVALID_PARAMETER;
        if (std::memcmp(h.Signature, L::kIntelFwSignature, sizeof h.Signature) != 0)
            return win::ERROR_INVALID_FUNCTION;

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
};

} // namespace

std::unique_ptr<Driver> make_intel_rst_driver(Controller& c, const Environment&) {
    return std::make_unique<IntelRstDriver>(c);
}

} // namespace kvsim
