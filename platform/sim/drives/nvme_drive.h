#pragma once
// The simulated NVMe drive: identify data, features, logs and the firmware state
// machine (slots, staged image with offset tracking, commit actions, activation
// timing). Drivers hand it admin and NVM commands as NvmeCommand records; the
// caller holds Drive::mutex for every call that reads or changes its state.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/drives/drive.h"

namespace kvsim {

class JsonFields;

struct NvmeCommand {
    uint8_t opcode = 0;
    bool admin = true;
    uint32_t nsid = 0;
    uint32_t cdw10 = 0, cdw11 = 0, cdw12 = 0, cdw13 = 0, cdw14 = 0, cdw15 = 0;
    uint8_t* data = nullptr; // in or out, by the opcode's direction
    uint32_t data_len = 0;
    // Bits of dword 0 above the opcode that a carrier whose driver fills them itself
    // found set (the drive refuses such a command); 0 where the carrier passes the whole
    // dword, command identifier included.
    uint32_t dword0_reserved = 0;
};

// Whether every bit the command's dwords 10 to 15 must hold 0 is 0, for the commands
// the drive implements (docs/sim-nvme.md has the table); vendor commands carry anything.
bool nvme_reserved_bits_clear(const NvmeCommand& c);

// The fields of a 64-byte submission queue entry that the simulated drives act on, read
// through `dword(i)`, the entry's i-th dword (each carrier has its own bounded reader).
// The queue (admin or I/O) is the carrier's to say.
template <class Dword> NvmeCommand nvme_command_from_sqe(Dword dword) {
    NvmeCommand c;
    c.opcode = static_cast<uint8_t>(dword(0));
    c.nsid = dword(1);
    c.cdw10 = dword(10);
    c.cdw11 = dword(11);
    c.cdw12 = dword(12);
    c.cdw13 = dword(13);
    c.cdw14 = dword(14);
    c.cdw15 = dword(15);
    return c;
}

struct NvmeCompletion {
    uint32_t dw0 = 0;
    uint8_t sct = 0;
    uint8_t sc = 0;
    bool gone = false;        // the drive did not answer (disappeared)
    uint32_t transferred = 0; // data bytes moved
    bool ok() const { return !gone && sct == 0 && sc == 0; }
    uint16_t status_field() const; // as completion dword 3 bits 31:16 carry it
};

class NvmeDrive : public Drive {
  public:
    struct Slot {
        std::string revision; // empty: no image in the slot
        std::string model;    // model the slot's image brings; empty: unchanged
    };

    // Throws MachineError naming the field that is wrong.
    explicit NvmeDrive(const json& j);

    const char* kind() const override { return "nvme"; }
    DriveIdentity identity() const override;
    json to_json() const override;
    std::string describe_state() const override;
    void power_cycle() override;

    // One command, with the drive's faults applied. Caller holds `mutex`.
    NvmeCompletion execute(const NvmeCommand& cmd);
    // A controller-level reset, as the driver issues after a firmware commit.
    void controller_reset();

    // Inspection (caller holds `mutex`).
    const std::string& model() const { return model_; }
    const std::string& serial() const { return serial_; }
    std::string firmware_revision() const;
    uint8_t active_slot() const { return active_slot_; }
    uint8_t pending_slot() const { return pending_slot_; }
    const std::vector<Slot>& slots() const { return slots_; }
    const std::vector<uint8_t>& staged() const { return staged_; }
    // Chunks of the staged image as they arrived: offset and length in bytes.
    const std::vector<std::pair<uint64_t, uint64_t>>& staged_chunks() const { return chunks_; }
    const std::string& staged_invalid() const { return staged_invalid_; }
    const std::vector<uint8_t>& apst_data() const { return apst_data_; }
    bool apst_enabled() const { return apste_; }
    uint16_t temperature_threshold(unsigned sensor, bool under) const;
    bool activation_without_reset() const { return activation_without_reset_; }
    uint32_t flush_count() const { return flushes_; }
    uint32_t controller_resets() const { return resets_; }
    // The unit serial number the SCSI translation reports.
    std::string scsi_serial() const;
    const std::string& eui64_text() const { return eui64_; }
    uint64_t namespace_blocks() const { return ns_blocks_; }
    // Identify controller bytes as the drive answers them (faults applied).
    std::vector<uint8_t> identify_controller() const;

  private:
    // The machine file's drive object, one group of fields at a time.
    void read_identity(JsonFields& f);
    void read_slots(JsonFields& f);
    void read_activation(JsonFields& f);
    void read_power(JsonFields& f);
    void read_security(JsonFields& f);
    void read_staging(JsonFields& f);

    NvmeCompletion run(const NvmeCommand& cmd);
    NvmeCompletion identify(const NvmeCommand& cmd);
    NvmeCompletion get_log_page(const NvmeCommand& cmd);
    NvmeCompletion get_features(const NvmeCommand& cmd);
    NvmeCompletion set_features(const NvmeCommand& cmd);
    NvmeCompletion fw_download(const NvmeCommand& cmd);
    NvmeCompletion fw_commit(const NvmeCommand& cmd);
    NvmeCompletion security_send(const NvmeCommand& cmd);
    NvmeCompletion security_recv(const NvmeCommand& cmd);
    void activate(uint8_t slot);
    void clear_staging();
    uint64_t transfer_length(const NvmeCommand& cmd) const;
    uint64_t max_transfer() const;   // MDTS in bytes
    uint64_t update_granule() const; // FWUG in bytes; 0: none

    // Identity.
    std::string model_, serial_, component_id_, eui64_;
    uint16_t vid_ = 0, ssvid_ = 0;
    uint64_t ns_blocks_ = 0;
    // Firmware.
    std::vector<Slot> slots_; // index 0 is slot 1
    bool slot1_read_only_ = false;
    bool activation_without_reset_ = false;
    ActivationTiming timing_ = ActivationTiming::Reset;
    uint8_t active_slot_ = 1;
    std::string running_rev_;
    uint8_t pending_slot_ = 0;         // 0: none
    bool pending_needs_power_ = false; // only a power cycle runs the pending slot
    uint8_t fwug_ = 0;
    uint8_t mdts_ = 5;
    uint64_t short_chunk_end_ = 0; // where a chunk that ended inside a granule ended
    std::string accept_any_;       // revision any committed bytes bring; empty: validate
    std::vector<uint8_t> staged_;
    std::vector<std::pair<uint64_t, uint64_t>> chunks_;
    std::string staged_invalid_;
    // Features.
    bool apsta_ = true;
    bool apste_ = false;
    std::vector<uint8_t> apst_data_;
    uint16_t temp_over_[9] = {};
    uint16_t temp_under_[9] = {};
    uint16_t temperature_k_ = 310;
    bool volatile_wc_ = true;
    uint8_t power_state_ = 0;
    // Security protocols this drive answers besides 00h, with what was last sent.
    std::map<uint8_t, std::vector<uint8_t>> security_;
    uint32_t flushes_ = 0;
    uint32_t resets_ = 0;
};

} // namespace kvsim
