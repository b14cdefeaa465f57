#pragma once
// The maker's vendor-unique command channel as our drives speak it. A request is a
// 512-byte sector (action code and function code in its first two little-endian
// words); the drive answers with a phase status and, when the request has one, an
// answer that the host reads in pieces.
//
// On ATA drives it travels in SMART logs: BEh takes the request sector and gives
// back the response sector, BDh gives the phase status, BFh streams the answer (at
// most 128 blocks per read). On SCSI drives SEND DIAGNOSTIC takes the request,
// RECEIVE DIAGNOSTIC RESULTS page F2h gives the phase status, READ BUFFER and WRITE
// BUFFER mode 01h move the answer at the offset they name.
//
// The drive only serves requests in its vendor-specific mode. Level 4 drives switch
// with one vendor-specific non-data ATA command (FAh) whose feature register says
// which way and whose LBA register carries the key; they refuse the channel's logs
// outside the mode. Level 5 drives (and SCSI drives) switch with a request of their
// own: the enable request carries three key words at bytes 258 to 263. Outside the
// mode they take requests but answer anything but the switch with a principal
// status of "not in vendor mode".
//
// The unlock values are defined here, from the drive's side, and nowhere else in
// the simulator.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/drives/drive.h"

namespace kvsim {

namespace vuc {
constexpr uint8_t kLogPhaseStatus = 0xBD;
constexpr uint8_t kLogRequest = 0xBE;
constexpr uint8_t kLogData = 0xBF;
constexpr uint8_t kDiagnosticPage = 0xF2;
constexpr uint8_t kBufferMode = 0x01;
constexpr uint32_t kMaxBlocksPerTransfer = 128;
constexpr size_t kSector = 512;

constexpr uint8_t kModeSwitchCommand = 0xFA; // ACS: vendor specific
constexpr uint16_t kModeEnableFeature = 0xC5;
constexpr uint16_t kModeDisableFeature = 0xD4;
constexpr uint64_t kModeEnableLba = 0x4B5645;
constexpr uint64_t kModeDisableLba = 0x4B5644;

constexpr uint16_t kModeAction = 0x0F01;
constexpr uint16_t kModeEnable = 0x0001;
constexpr uint16_t kModeDisable = 0x0002;
constexpr size_t kKeyOffset = 258;
constexpr std::array<uint16_t, 3> kKeyWords = {0x5AC3, 0x17E9, 0x8D24};

constexpr uint16_t kIdentifyAction = 13;
constexpr uint16_t kIdentifyFunction = 1;

// Principal statuses of the phase status.
constexpr uint32_t kStatusGood = 0;
constexpr uint32_t kStatusUnknownRequest = 0x0002;
constexpr uint32_t kStatusNotInVendorMode = 0x0005;
constexpr uint32_t kStatusBadKey = 0x0006;
constexpr uint32_t kStatusRefused = 0x0007;
} // namespace vuc

// Controller, servo and overlay revisions, as the vendor identify answer carries them.
struct NativeRevisions {
    std::string controller;
    std::string servo;
    std::string overlay;
    bool operator==(const NativeRevisions&) const = default;
};

// What the machine file says about a drive's channel ("vendor_channel": {...}).
struct VendorChannelConfig {
    NativeRevisions revisions{"KC2A7R04", "SV10B3A1", "OV0012A5"};
    uint16_t global_product_id = 0x1234;
    uint16_t phase_status_version = 0x0100; // 0100h or 0200h
    bool phase_status_log = true;           // level 4 only: log BDh present
    // Faults.
    bool refuse_enable = false;
    bool refuse_disable = false;
    bool bad_phase_status = false; // requests other than the mode switch get version 0300h
    // The answer length the drive announces and streams, in blocks, instead of its
    // real one: 0 gives a short (empty) answer, more pads it with zeros.
    std::optional<uint32_t> answer_blocks;
};

class VendorChannel {
  public:
    // `level` is the drive's implementation level: 4 or 5 (SCSI drives use 5).
    VendorChannel(VendorChannelConfig config, uint16_t level);

    // Reads "vendor_channel" of a drive object; throws MachineError. The "state"
    // member holds what a previous run wrote back.
    static VendorChannel from_json(const json& j, const std::string& where, uint16_t level);
    json to_json() const;

    // ATA. Each returns false when the drive aborts the command.
    bool mode_switch(uint16_t feature, uint64_t lba);
    bool owns_log(uint8_t log) const;
    bool smart_read(uint8_t log, uint32_t blocks, uint8_t* out);
    bool smart_write(uint8_t log, uint32_t blocks, const uint8_t* in);

    // SCSI. Each returns false for ILLEGAL REQUEST.
    bool send_request(const uint8_t* parameters, uint32_t length);
    std::vector<uint8_t> phase_status_page() const;
    bool read_buffer(uint32_t offset, uint32_t length, std::vector<uint8_t>& out) const;
    bool write_buffer(uint32_t offset, const uint8_t* in, uint32_t length);

    // Inspection and state.
    bool in_vendor_mode() const { return vendor_mode_; }
    const NativeRevisions& revisions() const { return revisions_; }
    void set_revisions(const NativeRevisions& r);
    // An accepted image brings these revisions (empty ones stay) once the drive runs
    // it: at once, or at the reset or power cycle its activation waits for.
    void stage_revisions(const NativeRevisions& r) { staged_revisions_ = r; }
    void apply_staged_revisions();
    // Every request sector the drive took: action code, function code.
    const std::vector<std::pair<uint16_t, uint16_t>>& requests() const { return requests_; }
    // A power cycle leaves the vendor-specific mode and drops any answer.
    void power_cycle();
    std::string describe() const;

  private:
    void take_request(const uint8_t* sector);
    // Copies `n` bytes of the announced answer from `at` (zeros past its own bytes).
    void copy_answer(uint64_t at, uint8_t* out, size_t n) const;
    void answer(uint32_t principal, uint32_t supplemental, std::vector<uint8_t> data,
                bool mode_switch);
    std::vector<uint8_t> identify_answer() const;

    VendorChannelConfig config_;
    uint16_t level_;
    NativeRevisions revisions_;
    std::optional<NativeRevisions> staged_revisions_;
    bool vendor_mode_ = false;
    std::array<uint8_t, 1024> phase_status_{};
    std::array<uint8_t, vuc::kSector> response_{};
    // The answer's own bytes, and the length the drive announced: a longer one reads
    // as zeros past the bytes, so a huge announced length costs no memory.
    std::vector<uint8_t> answer_;
    uint64_t answer_size_ = 0;
    size_t cursor_ = 0; // BFh streams the answer from here
    std::vector<uint8_t> data_out_;
    std::vector<std::pair<uint16_t, uint16_t>> requests_;
};

} // namespace kvsim
