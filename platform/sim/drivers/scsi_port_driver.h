#pragma once
// What the SAS HBA driver and the USB mass storage / UAS bridge driver share: a disk
// handle that carries SCSI pass-through to the drive behind it, straight to a SCSI
// drive or through a SAT layer to a SATA drive.
//
// Controller settings (all optional):
//   "max_transfer_length": N  largest DataTransferLength the adapter takes; a larger
//                             pass-through is refused with ERROR_INVALID_PARAMETER, as
//                             the port driver does against MaximumTransferLength
//   "fixed_sense": true       the SAT layer answers fixed-format sense (USB bridges)
//   "sat": false              the bridge has no SAT layer: ATA PASS-THROUGH (12) and
//                             (16) end in ILLEGAL REQUEST, INVALID COMMAND OPERATION CODE
#include <memory>
#include <vector>

#include "sim/drivers/storage_driver.h"

namespace kvsim {

class ScsiPortDriver : public StorageDriverBase {
  public:
    // Throws MachineError for a setting of the wrong type or a drive kind the
    // adapter cannot carry.
    ScsiPortDriver(Controller& c, const char* name, uint8_t bus_type, bool sat_by_default);

    const char* name() const override { return name_; }

  protected:
    bool ioctl_own(const OpenTarget& t, IoRequest& r, win::DWORD& error) override;
    ScsiTarget* scsi_target(const OpenTarget& t) override;
    uint8_t descriptor_bus_type(const Attachment& a, uint8_t drive_bus) const override;

  private:
    const char* name_;
    uint8_t bus_type_;
    uint32_t max_transfer_ = 0;                        // 0: no limit
    std::vector<std::shared_ptr<ScsiTarget>> targets_; // per disk index
};

} // namespace kvsim
