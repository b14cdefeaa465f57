// The maker's NVMe miniport, as far as this simulator has it: a storage port whose
// disks answer the common disk requests and SCSI through the NVMe translation. Its
// own "NvmeMini" requests are not known to it yet, so a miniport request of any
// signature is refused as a port without such a handler refuses it.
#include "sim/drivers.h"
#include "sim/nvme/nvme_port.h"
#include "win/base.h"
#include "win/ioctl.h"

namespace kvsim {
namespace {

class KvNvmePortDriver : public NvmePortBase {
  public:
    explicit KvNvmePortDriver(Controller& c) : NvmePortBase(c) {}
    const char* name() const override { return "kv_nvme"; }

  protected:
    bool ioctl_own(const OpenTarget&, IoRequest& r, win::DWORD& error) override {
        if (r.code != win::IOCTL_SCSI_MINIPORT)
            return false;
        error = win::ERROR_INVALID_FUNCTION;
        return true;
    }
};

} // namespace

std::unique_ptr<Driver> make_kv_nvme_port_driver(Controller& c, const Environment&) {
    return std::make_unique<KvNvmePortDriver>(c);
}

} // namespace kvsim
