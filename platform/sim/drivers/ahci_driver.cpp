// The in-box AHCI driver: ATA pass-through, SCSI pass-through through the SAT layer,
// and from Windows 10 / Server 2016 on the storage firmware requests, which it turns
// into DOWNLOAD MICROCODE 0Eh chunks and 0Fh. A SATA drive has one firmware slot.
#include <algorithm>
#include <cstring>

#include "sim/drivers/ata_driver_common.h"
#include "sim/drivers/drivers.h"
#include "sim/layouts/storage_fw.h"
#include "win/base.h"
#include "win/ioctl.h"

namespace kvsim {

namespace {

namespace L = kvsim::layout;

// The one slot of a SATA drive.
constexpr uint8_t kSataSlot = 0;

class InboxAhciDriver : public AtaDiskDriver {
  public:
    InboxAhciDriver(Controller& c, const Environment& env) : env_(env) { attach(&c); }
    const char* name() const override { return "inbox_ahci"; }

  protected:
    bool ioctl_own(const OpenTarget& t, IoRequest& r, win::DWORD& error) override {
        switch (r.code) {
        case win::IOCTL_ATA_PASS_THROUGH:
            error = ata_pass_through(t, r);
            return true;
        case win::IOCTL_STORAGE_FIRMWARE_GET_INFO:
        case win::IOCTL_STORAGE_FIRMWARE_DOWNLOAD:
        case win::IOCTL_STORAGE_FIRMWARE_ACTIVATE:
            // Before Windows 10 the driver does not know these requests.
            if (!env_.has_win10_storage_stack()) {
                error = win::ERROR_INVALID_FUNCTION;
                return true;
            }
            error = r.code == win::IOCTL_STORAGE_FIRMWARE_GET_INFO   ? get_info(t, r)
                    : r.code == win::IOCTL_STORAGE_FIRMWARE_DOWNLOAD ? download(t, r)
                                                                     : activate_request(t, r);
            return true;
        default:
            return false;
        }
    }

  private:
    win::DWORD get_info(const OpenTarget& t, IoRequest& r) {
        Attachment* a = attachment(t);
        auto d = a ? ata_drive(*a) : nullptr;
        if (!d)
            return win::ERROR_INVALID_FUNCTION;
        if (r.in == nullptr || r.in_len < sizeof(L::StorageHwFirmwareInfoQuery))
            return win::ERROR_INVALID_PARAMETER;
        L::StorageHwFirmwareInfoQuery q;
        std::memcpy(&q, r.in, sizeof q);
        if (q.Version != sizeof q || q.Size < sizeof q)
            return win::ERROR_INVALID_PARAMETER;
        // A SATA drive has no separate controller firmware.
        if (q.Flags & L::kStorageHwFirmwareRequestFlagController)
            return win::ERROR_NOT_SUPPORTED;
        if (r.out == nullptr || r.out_len < L::kHwFirmwareInfoSlotsOffset)
            return win::ERROR_INSUFFICIENT_BUFFER;
        win::DWORD fault = driver_command(ata::kCmdIdentify, 0);
        if (fault != win::ERROR_SUCCESS)
            return fault;
        if (d->gone())
            return win::ERROR_DEVICE_NOT_CONNECTED;

        const AtaDriveConfig& cfg = d->config();
        std::string revision = identify_revision(*d);
        L::StorageHwFirmwareInfo info{};
        info.Version = sizeof info;
        info.Size = sizeof info;
        info.SupportUpgrade = cfg.dm_offsets_deferred ? 1 : 0;
        info.SlotCount = 1;
        info.ActiveSlot = kSataSlot;
        info.PendingActivateSlot = L::kStorageHwFirmwareInvalidSlot;
        info.FirmwareShared = 0;
        info.ImagePayloadAlignment = payload_alignment();
        info.ImagePayloadMaxSize = payload_max_size(cfg);
        L::StorageHwFirmwareSlotInfo& s = info.Slot[0];
        s.Version = sizeof s;
        s.Size = sizeof s;
        s.SlotNumber = kSataSlot;
        s.ReadOnly = 0;
        std::memcpy(s.Revision, revision.data(), std::min(revision.size(), sizeof s.Revision));
        if (garbage(*a)) {
            info.Size = 0xFFFFFFF0u;
            info.SlotCount = 0xFF;
        }
        // A buffer too small for the slot entry gets the fixed part; Size says how much
        // the whole answer needs.
        size_t n = std::min<size_t>(sizeof info, r.out_len);
        std::memcpy(r.out, &info, n);
        r.returned = static_cast<win::DWORD>(n);
        return win::ERROR_SUCCESS;
    }

    win::DWORD download(const OpenTarget& t, IoRequest& r) {
        Attachment* a = attachment(t);
        auto d = a ? ata_drive(*a) : nullptr;
        if (!d)
            return win::ERROR_INVALID_FUNCTION;
        if (r.in == nullptr || r.in_len < L::kHwFirmwareDownloadImageOffset)
            return win::ERROR_INVALID_PARAMETER;
        L::StorageHwFirmwareDownload dl{};
        std::memcpy(&dl, r.in, L::kHwFirmwareDownloadImageOffset);
        const AtaDriveConfig& cfg = d->config();
        // The structure, the chunk inside it, and the chunk inside the input buffer;
        // chunks are whole payload units no larger than the drive takes at once.
        if (dl.Version < sizeof(L::StorageHwFirmwareDownload) || dl.Size > r.in_len ||
            dl.Size < L::kHwFirmwareDownloadImageOffset || dl.BufferSize == 0 ||
            dl.BufferSize > dl.Size - L::kHwFirmwareDownloadImageOffset ||
            dl.BufferSize % payload_alignment() != 0 || dl.Offset % payload_alignment() != 0 ||
            dl.BufferSize > payload_max_size(cfg) || dl.Offset / 512 > 0xFFFF)
            return win::ERROR_INVALID_PARAMETER;
        if (dl.Flags & L::kStorageHwFirmwareRequestFlagController)
            return win::ERROR_NOT_SUPPORTED;
        if (dl.Slot != kSataSlot)
            return win::ERROR_INVALID_PARAMETER;
        if (!cfg.dm_offsets_deferred)
            return win::ERROR_NOT_SUPPORTED;
        FwResult res = download_chunk(*d, dl.Offset, r.in + L::kHwFirmwareDownloadImageOffset,
                                      static_cast<uint32_t>(dl.BufferSize));
        r.returned = 0;
        return outcome(res);
    }

    win::DWORD activate_request(const OpenTarget& t, IoRequest& r) {
        Attachment* a = attachment(t);
        auto d = a ? ata_drive(*a) : nullptr;
        if (!d)
            return win::ERROR_INVALID_FUNCTION;
        if (r.in == nullptr || r.in_len < sizeof(L::StorageHwFirmwareActivate))
            return win::ERROR_INVALID_PARAMETER;
        L::StorageHwFirmwareActivate act;
        std::memcpy(&act, r.in, sizeof act);
        if (act.Version < sizeof act || act.Size > r.in_len)
            return win::ERROR_INVALID_PARAMETER;
        if (act.Flags & (L::kStorageHwFirmwareRequestFlagController |
                         L::kStorageHwFirmwareRequestFlagSwitchToExistingFirmware))
            return win::ERROR_NOT_SUPPORTED;
        if (act.Slot != kSataSlot)
            return win::ERROR_INVALID_PARAMETER;
        if (!d->config().dm_offsets_deferred)
            return win::ERROR_NOT_SUPPORTED;
        FwResult res = activate(*d);
        r.returned = 0;
        return outcome(res);
    }

    static win::DWORD outcome(const FwResult& res) {
        switch (res.outcome) {
        case FwOutcome::Done:
            return win::ERROR_SUCCESS;
        case FwOutcome::Aborted:
            return win::ERROR_IO_DEVICE;
        case FwOutcome::Gone:
            return win::ERROR_DEVICE_NOT_CONNECTED;
        case FwOutcome::Fault:
            return res.fault;
        }
        return win::ERROR_IO_DEVICE;
    }

    Environment env_;
};

} // namespace

std::unique_ptr<Driver> make_inbox_ahci_driver(Controller& c, const Environment& env) {
    return std::make_unique<InboxAhciDriver>(c, env);
}

} // namespace kvsim
