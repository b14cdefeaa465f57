#pragma once
// What the NVMe drivers share: finding the NVMe drive behind a handle, the driver's
// own faults, and the SCSI translation of each disk.
#include <map>
#include <memory>
#include <mutex>

#include "sim/drivers/storage_driver.h"
#include "sim/drives/nvme_drive.h"
#include "sim/drives/nvme_scsi.h"

namespace kvsim {

class NvmePortBase : public StorageDriverBase {
  public:
    // Throws MachineError when a disk of the controller is not an NVMe drive.
    explicit NvmePortBase(Controller& c);

  protected:
    // The drive a handle reaches: a disk's own, or for the controller's storage
    // port the first disk's (the port and its disks share one NVMe controller).
    std::shared_ptr<NvmeDrive> drive_ptr(const OpenTarget& t) const;
    NvmeDrive* drive_for(const OpenTarget& t) const { return drive_ptr(t).get(); }
    bool activates_without_reset(const OpenTarget& t) const;
    // Applies the controller's driver faults to one request: 0 to go on, or the error
    // DeviceIoControl reports. Sets `garbage` when the reply must carry garbage.
    win::DWORD driver_fault(int opcode, uint64_t bytes, bool& garbage);
    ScsiTarget* scsi_target(const OpenTarget& t) override;

  private:
    std::mutex mutex_; // the translations
    std::map<int, std::unique_ptr<NvmeScsiTranslation>> translations_;
};

} // namespace kvsim
