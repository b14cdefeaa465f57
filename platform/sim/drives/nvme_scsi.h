#pragma once
// SCSI commands to an NVMe drive, translated as the NVM Express SCSI translation
// defines it. Each command takes the drive's mutex.
#include "sim/drives/drive.h"
#include "sim/drives/nvme_drive.h"

namespace kvsim {

class NvmeScsiTranslation : public ScsiTarget {
  public:
    explicit NvmeScsiTranslation(std::shared_ptr<NvmeDrive> drive) : drive_(std::move(drive)) {}
    void scsi(ScsiIo& io) override;

  private:
    std::shared_ptr<NvmeDrive> drive_;
};

// Standard INQUIRY data of the translation (36 bytes), for the drive as it runs now.
// Caller holds the drive's mutex.
std::vector<uint8_t> nvme_scsi_standard_inquiry(const NvmeDrive& d);

} // namespace kvsim
