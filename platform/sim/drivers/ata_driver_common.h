#pragma once
// What the in-box AHCI driver and Intel RST do alike for SATA disks: ATA pass-through,
// the SAT layer in front of each drive, and firmware chunks turned into DOWNLOAD
// MICROCODE 0Eh and 0Fh.
#include <map>
#include <memory>
#include <mutex>

#include "sim/drivers/storage_driver.h"
#include "sim/drives/ata_drive.h"
#include "sim/drives/sat.h"

namespace kvsim {

class AtaDiskDriver : public StorageDriverBase {
  protected:
    // IOCTL_ATA_PASS_THROUGH on a disk handle.
    win::DWORD ata_pass_through(const OpenTarget& t, IoRequest& r);
    ScsiTarget* scsi_target(const OpenTarget& t) override;
    // The ATA drive of a disk handle, or null.
    std::shared_ptr<AtaDrive> ata_drive(const OpenTarget& t) const;
    std::shared_ptr<AtaDrive> ata_drive(Attachment& a) const { return ata_drive_of(a.drive); }

    enum class FwOutcome { Done, Aborted, Gone, Fault };
    struct FwResult {
        FwOutcome outcome = FwOutcome::Done;
        win::DWORD fault = 0; // the driver fault's error, for Fault
        std::optional<ActivationTiming> waits_for;
    };
    // One firmware chunk as DOWNLOAD MICROCODE 0Eh at its byte offset; the caller has
    // checked that offset and length are whole blocks.
    FwResult download_chunk(AtaDrive& d, uint64_t offset, const uint8_t* data, uint32_t len);
    // DOWNLOAD MICROCODE 0Fh.
    FwResult activate(AtaDrive& d);

    // The drive's download limits as a firmware interface reports them.
    static uint32_t payload_alignment() { return 512; }
    static uint32_t payload_max_size(const AtaDriveConfig& c);
    bool garbage(Attachment& a);
    // The running revision as the driver learns it, from IDENTIFY DEVICE.
    static std::string identify_revision(AtaDrive& d);

  private:
    std::map<const Drive*, std::unique_ptr<SatLayer>> sat_;
};

} // namespace kvsim
