#pragma once
// The SCSI/ATA translation layer in front of an ATA drive: what a SATA disk looks like
// to SCSI pass-through behind the in-box AHCI driver, Intel RST and USB bridges.
//
// It answers ATA PASS-THROUGH (12) and (16) by running the ATA command on the drive,
// INQUIRY (standard data and VPD 00h, 80h, 83h) translated from IDENTIFY DEVICE, and
// TEST UNIT READY; anything else is ILLEGAL REQUEST, INVALID COMMAND OPERATION CODE.
// With CK_COND set a pass-through completes with CHECK CONDITION, RECOVERED ERROR and
// ATA PASS THROUGH INFORMATION AVAILABLE (00h/1Dh) carrying the return registers; a
// command the drive fails (ERR set) completes with ABORTED COMMAND and the registers.
// Sense data are in descriptor format with the ATA Status Return descriptor, or in
// fixed format for bridges set so.
#include <memory>

#include "sim/drives/drive.h"

namespace kvsim {

class AtaDrive;

struct SatOptions {
    // Fixed-format sense (70h) instead of descriptor format (72h), as some USB
    // bridges answer.
    bool fixed_sense = false;
};

class SatLayer : public ScsiTarget {
  public:
    explicit SatLayer(std::shared_ptr<AtaDrive> drive, SatOptions options = {});
    void scsi(ScsiIo& io) override;

    AtaDrive& drive() const { return *drive_; }
    const SatOptions& options() const { return options_; }
    void set_options(const SatOptions& o) { options_ = o; }

  private:
    std::shared_ptr<AtaDrive> drive_;
    SatOptions options_;
};

// The ATA drive behind a generic drive pointer, or null when the drive is of another
// kind. Drivers use it to put a SAT layer in front of the drive of an attachment.
std::shared_ptr<AtaDrive> ata_drive_of(const DrivePtr& d);

} // namespace kvsim
