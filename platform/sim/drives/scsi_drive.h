#pragma once
// The simulated SAS/SCSI drive: standard INQUIRY and the VPD pages 00h, 80h and 83h,
// TEST UNIT READY, REQUEST SENSE, WRITE BUFFER (01h vendor specific, 02h data, 0Eh
// download microcode with offsets, save and defer activate, 0Fh activate deferred
// microcode), READ BUFFER (01h, 02h, 03h descriptor), SEND DIAGNOSTIC and RECEIVE
// DIAGNOSTIC RESULTS. Errors end in CHECK CONDITION with fixed-format sense.
//
// Microcode arrives in WRITE BUFFER 0Eh chunks; each chunk has to continue the staged
// image where it ends (offset 0 starts a new one). The image is validated when 0Fh
// activates it: a refused image ends in ILLEGAL REQUEST, INVALID FIELD IN PARAMETER
// LIST (26h/00h) and the drive keeps its firmware. When an accepted image runs is a
// property of the drive: at once, after the next hard reset, or after a power cycle.
// As deferred microcode does, an image staged but never activated is validated and
// taken at the next power cycle.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/drives/drive.h"
#include "sim/drives/firmware_staging.h"
#include "sim/drives/vendor_channel.h"

namespace kvsim {

struct ScsiDriveConfig {
    std::string vendor = "KORVALE";          // INQUIRY vendor identification, 8 characters
    std::string model = "KV-SAS1200";        // product identification, 16 characters
    std::string firmware = "KS10";           // product revision level, 4 characters
    std::string serial = "KVS0000000000001"; // unit serial number (VPD 80h)
    uint64_t naa = 0;                        // NAA designator of VPD 83h; 0: derived from the id
    ActivationTiming activation = ActivationTiming::Immediate;
    // Accept any bytes as an image and move to this revision.
    std::optional<std::string> accept_any_revision;
    // Largest image the drive stages; the 24-bit buffer offset reaches 16 MiB at most.
    uint32_t microcode_capacity = 16u << 20;
    uint32_t max_transfer = 0; // largest WRITE BUFFER 0Eh chunk; 0: any
    // RECEIVE DIAGNOSTIC RESULTS pages the drive answers (page code: page bytes).
    std::map<uint8_t, std::vector<uint8_t>> diagnostic_pages;
    // The data buffer of READ BUFFER and WRITE BUFFER modes 01h and 02h.
    std::vector<uint8_t> data_buffer;
};

// A snapshot of the drive's firmware state for the inspection interface.
struct ScsiFirmwareState {
    std::string model;
    std::string revision;
    std::vector<uint8_t> staged;
    std::vector<std::pair<uint32_t, uint32_t>> staged_chunks; // offset, length
    std::optional<PendingActivation> pending;
    std::string last_rejection; // why the last image was refused; empty: none
    uint32_t activations = 0;   // images accepted
};

// One command as the drive saw it, for tests.
struct ScsiCommandRecord {
    std::vector<uint8_t> cdb;
    uint32_t data_len = 0;
    uint8_t status = 0;
    uint8_t sense_key = 0, asc = 0, ascq = 0;
};

class ScsiDrive : public Drive, public ScsiTarget {
  public:
    ScsiDrive(std::string id, ScsiDriveConfig config);

    // Builds a drive from its machine file object; throws MachineError.
    static std::shared_ptr<ScsiDrive> from_json(const json& j);

    const char* kind() const override { return "scsi"; }
    // These four: the caller holds the drive's lock.
    DriveIdentity identity() const override;
    json to_json() const override;
    std::string describe_state() const override;
    void power_cycle() override;

    // One command, under the drive's lock.
    void scsi(ScsiIo& io) override;
    // A hard reset (LUN or target reset): activations that wait for one take effect.
    void reset();

    // Inspection; each takes the drive's lock.
    ScsiFirmwareState firmware_state();
    std::vector<ScsiCommandRecord> history();
    std::vector<uint8_t> last_diagnostic_sent();
    // The vendor-unique channel's state; none when the drive does not speak it.
    std::optional<VendorChannel> vendor_channel();
    const ScsiDriveConfig& config() const { return config_; }

  private:
    void run(ScsiIo& io);
    void inquiry(ScsiIo& io);
    void write_buffer(ScsiIo& io);
    void read_buffer(ScsiIo& io);
    void send_diagnostic(ScsiIo& io);
    void receive_diagnostic(ScsiIo& io);
    void download_microcode(ScsiIo& io, uint32_t offset, uint32_t length);
    void activate_microcode(ScsiIo& io);
    // Validates the staged image; fills `out` and returns true when it is accepted,
    // else records the reason.
    bool accept_staged(PendingActivation& out);
    VendorChannel* channel(); // null when the drive has none
    void clear_staging();
    std::vector<uint8_t> standard_inquiry() const;
    uint64_t naa() const;

    ScsiDriveConfig config_;
    FirmwareStaging fw_; // running product identification and revision level
    std::vector<uint8_t> staged_;
    std::vector<std::pair<uint32_t, uint32_t>> chunks_;
    std::vector<uint8_t> last_diagnostic_;
    uint8_t last_sense_[18] = {}; // for REQUEST SENSE
    std::vector<ScsiCommandRecord> history_;
    // SEND DIAGNOSTIC requests, page F2h and buffer mode 01h belong to it (sim/vuc).
    std::optional<VendorChannel> channel_;
};

} // namespace kvsim
