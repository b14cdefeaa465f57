// The maker's NVMe miniport: a storage port whose disks answer the common disk
// requests and SCSI through the NVMe translation, and whose port handle takes raw NVMe
// commands as "NvmeMini" miniport requests (docs/sim-nvme.md has the checks and
// answers). After a Firmware Commit that leaves the new image pending, the driver
// resets the controller itself unless the machine file says it does not.
#include <cstring>
#include <vector>

#include "sim/drivers/drivers.h"
#include "sim/drivers/nvme_port.h"
#include "sim/drivers/srb_request.h"
#include "sim/layouts/kv_nvme.h"
#include "sim/layouts/nvme.h"
#include "win/base.h"
#include "win/ioctl.h"

namespace kvsim {
namespace {

namespace L = kvsim::layout;

constexpr uint8_t kOpFirmwareCommit = 0x10;
constexpr uint32_t kGarbageDword = 0xFFFFFFF0u;

bool flag(const json& settings, const char* name, bool fallback) {
    auto it = settings.find(name);
    if (it == settings.end())
        return fallback;
    if (!it->is_boolean())
        throw MachineError(std::string("settings.") + name + ": expected true or false");
    return it->get<bool>();
}

class KvNvmePortDriver : public NvmePortBase {
  public:
    explicit KvNvmePortDriver(Controller& c)
        : NvmePortBase(c), resets_after_commit_(flag(c.settings, "resets_after_commit", true)) {}
    const char* name() const override { return "kv_nvme"; }

  protected:
    bool ioctl_own(const OpenTarget& t, IoRequest& r, win::DWORD& error) override {
        if (r.code != win::IOCTL_SCSI_MINIPORT)
            return false;
        // The requests go to the storage port; a disk handle does not take them.
        error =
            t.kind == OpenTarget::Kind::StoragePort ? miniport(t, r) : win::ERROR_INVALID_FUNCTION;
        return true;
    }

  private:
    win::DWORD miniport(const OpenTarget& t, IoRequest& r) {
        SrbRequest q;
        if (win::DWORD e = srb_read(r, q))
            return e;
        if (!q.signature_is(L::kNvmeMiniSignature))
            return win::ERROR_INVALID_FUNCTION;
        const uint32_t direction = q.u32(L::kNvmeMiniDirection);
        const uint32_t to_drive = q.u32(L::kNvmeMiniDataBufferLen);
        if (q.control_code != L::kNvmeMiniPassThrough || q.size() < L::kNvmeMiniData ||
            direction > 2 || q.u32(L::kNvmeMiniReturnBufferLen) != q.size() ||
            (direction == 1 && !q.fits(L::kNvmeMiniData, to_drive)) ||
            (direction != 1 && to_drive != 0) || q.u32(L::kNvmeMiniMetaDataLen) != 0) {
            srb_finish(r, q, L::kNvmeMiniInvalidRequest);
            return win::ERROR_SUCCESS;
        }
        NvmeCommand c =
            nvme_command_from_sqe([&](uint32_t i) { return q.u32(L::kNvmeMiniCommand + 4 * i); });
        c.admin = q.u32(L::kNvmeMiniQueueId) == 0;
        // Data to the drive is DataBufferLen bytes; data from it fills the rest of the
        // request.
        const uint32_t len = direction == 1   ? to_drive
                             : direction == 2 ? q.size() - L::kNvmeMiniData
                                              : 0;
        bool garbage = false;
        if (win::DWORD e = driver_fault(c.opcode, len, garbage))
            return e;
        auto drive = drive_ptr(t);
        if (!drive)
            return win::ERROR_IO_DEVICE;
        std::vector<uint8_t> data(q.buf.begin() + L::kNvmeMiniData,
                                  q.buf.begin() + L::kNvmeMiniData + len);
        c.data = data.empty() ? nullptr : data.data();
        c.data_len = len;
        NvmeCompletion done;
        {
            std::lock_guard g(drive->mutex);
            done = drive->execute(c);
            garbage = garbage || drive->faults.garbage_lengths;
            if (c.opcode == kOpFirmwareCommit && c.admin && resets_after_commit_ &&
                ((done.sct == L::kNvmeSctCommandSpecific && done.sc == L::kNvmeScFwNeedsReset) ||
                 (done.ok() && drive->pending_slot() != 0))) {
                drive->controller_reset();
                done.sct = 0;
                done.sc = 0;
            }
        }
        if (done.gone)
            return win::ERROR_DEVICE_NOT_CONNECTED;
        if (direction == 2 && len)
            std::memcpy(q.buf.data() + L::kNvmeMiniData, data.data(), len);
        q.put32(L::kNvmeMiniCommand, garbage ? kGarbageDword : done.dw0);
        srb_finish(r, q,
                   done.ok() ? L::kNvmeMiniSuccess
                             : L::kNvmeMiniStatusBase | uint32_t{done.sct} << 8 | done.sc);
        return win::ERROR_SUCCESS;
    }

    bool resets_after_commit_;
};

} // namespace

std::unique_ptr<Driver> make_kv_nvme_port_driver(Controller& c, const Environment&) {
    return std::make_unique<KvNvmePortDriver>(c);
}

} // namespace kvsim
