#pragma once
// The simulated SATA drive: IDENTIFY DEVICE, READ LOG EXT (log directory and the
// IDENTIFY DEVICE data log), DOWNLOAD MICROCODE with offsets (03h immediate, 0Eh
// deferred, 0Fh activate; 07h without offsets where the drive offers it), SMART READ
// LOG and SMART WRITE LOG. Everything the drive refuses ends with ERR/ABRT (51h/04h).
//
// Images are validated when activated (for 03h when the image is complete); a drive
// that rejects an image keeps running its old firmware. When the accepted image
// runs is a property of the drive: right away, after the next device reset, or only
// after a power cycle.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/drives/drive.h"
#include "sim/drives/firmware_staging.h"
#include "sim/drives/vendor_channel.h"
#include "sim/layouts/ata.h"

namespace kvsim {

// One ATA command as a driver or the SAT layer hands it to the drive. For a 28-bit
// command only the low bytes of feature, count and lba reach the drive.
struct AtaCommand {
    uint16_t feature = 0;
    uint16_t count = 0;
    uint64_t lba = 0; // 48 bits
    uint8_t device = 0;
    uint8_t command = 0;
    bool ext = false; // 48-bit register set
    DataDirection direction = DataDirection::None;
    uint8_t* data = nullptr;
    uint32_t data_len = 0;

    // Return registers and outcome.
    uint8_t status = 0;
    uint8_t error = 0;
    uint16_t out_count = 0;
    uint64_t out_lba = 0;
    uint8_t out_device = 0;
    uint32_t transferred = 0;
    bool gone = false; // the drive did not answer (it has disappeared)
    // After an accepted activation that does not run the new firmware at once: what
    // it waits for. Drivers whose firmware interface reports it (Intel RST) use it.
    std::optional<ActivationTiming> waits_for;
};

namespace ata {
constexpr uint8_t kStatusGood = 0x50;    // DRDY | DSC
constexpr uint8_t kStatusAborted = 0x51; // DRDY | DSC | ERR
constexpr uint8_t kErrorAbort = 0x04;

constexpr uint8_t kCmdIdentify = layout::kAtaCmdIdentify;
constexpr uint8_t kCmdReadLogExt = layout::kAtaCmdReadLogExt;
constexpr uint8_t kCmdDownloadMicrocode = layout::kAtaCmdDownloadMicrocode;
constexpr uint8_t kCmdDownloadMicrocodeDma = layout::kAtaCmdDownloadMicrocodeDma;
constexpr uint8_t kCmdSmart = layout::kAtaCmdSmart;

constexpr uint8_t kSmartReadLog = layout::kAtaSmartReadLog;
constexpr uint8_t kSmartWriteLog = layout::kAtaSmartWriteLog;

constexpr uint8_t kDmOffsetsImmediate = 0x03;
constexpr uint8_t kDmImmediate = 0x07;
constexpr uint8_t kDmOffsetsDeferred = 0x0E;
constexpr uint8_t kDmActivate = 0x0F;

// How a command moves its data, as the host issues it.
enum class Protocol { NonData, PioIn, PioOut, Dma };
// The protocol a command of this drive model takes; nothing for the commands whose
// protocol the model does not hold the host to.
std::optional<Protocol> protocol_of(uint8_t command, uint16_t feature);
} // namespace ata

struct AtaDriveConfig {
    std::string model = "KORVALE KS500 512GB";
    std::string serial = "KVS00000000000000001";
    std::string firmware = "KS01A100";
    std::string component_id;          // words 137 to 140, 8 characters
    uint16_t implementation_level = 4; // word 142
    // Download microcode limits in 512-byte blocks (words 234 and 235 and the data
    // log); 0 and FFFFh mean no limit.
    uint16_t dm_min_blocks = 1;
    uint16_t dm_max_blocks = 128;
    bool dm_offsets_immediate = true; // subcommand 03h
    bool dm_immediate = false;        // subcommand 07h
    bool dm_offsets_deferred = true;  // subcommands 0Eh and 0Fh
    bool dm_dma = true;               // DOWNLOAD MICROCODE DMA (93h), word 69 bit 8
    bool id_data_log = true;          // log 30h present
    ActivationTiming activation = ActivationTiming::Immediate;
    // Accept any bytes as an image and move to this revision.
    std::optional<std::string> accept_any_revision;
    uint64_t capacity_sectors = 1000215216; // 512 GB
};

// A snapshot of the drive's firmware state for the inspection interface.
struct AtaFirmwareState {
    std::string model;
    std::string revision;
    std::vector<uint8_t> staged;   // image bytes received and not yet activated
    uint8_t staged_subcommand = 0; // 03h or 0Eh; 0 when nothing is staged
    std::optional<PendingActivation> pending;
    std::string last_rejection; // why the last image was refused; empty: none
    uint32_t activations = 0;   // images accepted
};

// One command as the drive saw it, for tests.
struct AtaCommandRecord {
    uint8_t command = 0;
    uint16_t feature = 0;
    uint16_t count = 0;
    uint64_t lba = 0;
    bool ext = false;
    uint32_t data_len = 0;
    uint8_t status = 0;
    uint8_t error = 0;
};

class AtaDrive : public Drive {
  public:
    AtaDrive(std::string id, AtaDriveConfig config);

    // Builds a drive from its machine file object; throws MachineError.
    static std::shared_ptr<AtaDrive> from_json(const json& j);

    const char* kind() const override { return "ata"; }
    // The caller holds the drive's lock.
    DriveIdentity identity() const override;
    // These three too: the caller holds the drive's lock (the write-back and kvsim do).
    json to_json() const override;
    std::string describe_state() const override;
    void power_cycle() override;

    // Runs one command under the drive's lock.
    void execute(AtaCommand& cmd);
    // A device reset (hardware or software reset): activations that wait for a reset
    // take effect.
    void reset();

    // Inspection; each takes the drive's lock.
    AtaFirmwareState firmware_state();
    std::vector<AtaCommandRecord> history();
    std::array<uint8_t, 512> identify_data();
    bool gone();
    // The vendor-unique channel's state; none when the drive does not speak it.
    std::optional<VendorChannel> vendor_channel();
    const AtaDriveConfig& config() const { return config_; }

  private:
    void run(AtaCommand& cmd);
    void identify(AtaCommand& cmd);
    void read_log_ext(AtaCommand& cmd);
    void smart(AtaCommand& cmd);
    void download_microcode(AtaCommand& cmd);
    void activate_staged(AtaCommand& cmd);
    VendorChannel* channel(); // null when the drive has none
    std::array<uint8_t, 512> build_identify() const;
    bool id_data_log_page(uint8_t page, uint8_t* out) const;

    AtaDriveConfig config_;
    FirmwareStaging fw_;
    std::vector<uint8_t> staged_;
    uint8_t staged_subcommand_ = 0;
    // Bytes of the current segmented download so far; the next segment starts here.
    size_t next_offset_ = 0;
    uint8_t sequence_subcommand_ = 0;
    std::map<uint8_t, std::vector<uint8_t>> smart_logs_; // vendor logs 80h to DFh
    std::vector<AtaCommandRecord> history_;
    // Logs BDh to BFh and the FAh mode switch belong to it (sim/vuc).
    std::optional<VendorChannel> channel_;
};

} // namespace kvsim
